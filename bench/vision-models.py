"""Writes the three analysis models under their real file names, with the real input and output
shapes and roughly the cost of the real ones, for bench/vision-task.mjs:

- image model: 12 layers of the projections of a base vision transformer over 196 tokens of 768
  (768->2304, 768->768, 768->3072->768), about 16.6 G multiply-adds;
- face detector: the test pipeline's constant faces (two that embed) behind one 4800x256x256
  product over the 640x640 input, about 0.3 G;
- face embedder: 128 means of the crop behind 50 products of 147x256x256, about 0.5 G per face.

    python bench/vision-models.py <models folder>
"""
import os
import sys

import numpy as np
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "native", "tests", "models"))
import make_models as mm  # noqa: E402

F32 = np.float32
HIDDEN = 768


def weights(rng, rows, cols, name):
    scale = F32(1.0 / np.sqrt(rows))
    return numpy_helper.from_array((rng.standard_normal((rows, cols)).astype(F32) * scale), name)


def image_model(path, rng, layers=12):
    inits = [helper.make_tensor("shape_in", TensorProto.INT64, [2], [196, HIDDEN]),
             helper.make_tensor("shape_out", TensorProto.INT64, [3], [1, 196, HIDDEN]),
             weights(rng, HIDDEN, 3 * HIDDEN, "qkv"), weights(rng, HIDDEN, HIDDEN, "proj"),
             weights(rng, HIDDEN, 4 * HIDDEN, "up"), weights(rng, 4 * HIDDEN, HIDDEN, "down"),
             helper.make_tensor("third", TensorProto.INT64, [3], [HIDDEN] * 3)]
    nodes = [helper.make_node("Reshape", ["pixel_values", "shape_in"], ["h0"])]
    for i in range(layers):
        h = "h%d" % i
        nodes += [
            helper.make_node("MatMul", [h, "qkv"], ["qkv%d" % i]),
            helper.make_node("Split", ["qkv%d" % i, "third"], ["q%d" % i, "k%d" % i, "v%d" % i],
                             axis=1),
            helper.make_node("MatMul", ["v%d" % i, "proj"], ["a%d" % i]),
            helper.make_node("Tanh", ["a%d" % i], ["t%d" % i]),
            helper.make_node("MatMul", ["t%d" % i, "up"], ["u%d" % i]),
            helper.make_node("Tanh", ["u%d" % i], ["g%d" % i]),
            helper.make_node("MatMul", ["g%d" % i, "down"], ["d%d" % i]),
            helper.make_node("Tanh", ["d%d" % i], ["h%d" % (i + 1)]),
        ]
    last = "h%d" % layers
    nodes += [helper.make_node("Reshape", [last, "shape_out"], ["last_hidden_state"]),
              helper.make_node("ReduceMean", [last], ["pooler_output"], axes=[0], keepdims=1)]
    mm.save(mm.make_model(
        nodes, "image",
        [helper.make_tensor_value_info("pixel_values", TensorProto.FLOAT, [1, 3, 224, 224])],
        [helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, [1, 196, HIDDEN]),
         helper.make_tensor_value_info("pooler_output", TensorProto.FLOAT, [1, HIDDEN])],
        inits), path)


def embedder(path, rng, steps=50):
    side = 256
    nodes = [helper.make_node("Reshape", ["crop", "mean_shape"], ["r"]),
             helper.make_node("ReduceMean", ["r"], ["means"], axes=[2], keepdims=0),
             helper.make_node("Reshape", ["crop", "chain_shape"], ["c0"])]
    for i in range(steps):
        nodes += [helper.make_node("MatMul", ["c%d" % i, "m"], ["p%d" % i]),
                  helper.make_node("Tanh", ["p%d" % i], ["c%d" % (i + 1)])]
    nodes += [helper.make_node("ReduceMin", ["c%d" % steps], ["mn"], keepdims=0),
              helper.make_node("Mul", ["mn", "zero"], ["z"]),
              helper.make_node("Add", ["means", "z"], ["embedding"])]
    inits = [helper.make_tensor("mean_shape", TensorProto.INT64, [3], [1, 128, 3 * 112 * 112 // 128]),
             helper.make_tensor("chain_shape", TensorProto.INT64, [2], [3 * 112 * 112 // side, side]),
             helper.make_tensor("zero", TensorProto.FLOAT, [], [0.0]),
             weights(rng, side, side, "m")]
    mm.save(mm.make_model(
        nodes, "embedder",
        [helper.make_tensor_value_info("crop", TensorProto.FLOAT, [1, 3, 112, 112])],
        [helper.make_tensor_value_info("embedding", TensorProto.FLOAT, [1, 128])], inits), path)


def main():
    out = sys.argv[1]
    rng = np.random.default_rng(28)
    image_model(os.path.join(out, "siglip-visual", "model.onnx"), rng)
    kp = [0.3, 0.3, 0.7, 0.3, 0.5, 0.5, 0.35, 0.7, 0.65, 0.7]
    cells = [(8, 10, 20, mm.exact_score(0.9), 1.0, [0.5, 0.5, 1.0, 1.2], kp),
             (16, 20, 20, mm.exact_score(0.7), 1.0, [0.0, 0.0, 1.0, 1.0], kp)]
    mm.slow_constant_detector(
        os.path.join(out, "face-detection", "face_detection_yunet_2023mar.onnx"),
        mm.detector_outputs(cells), steps=1)
    embedder(os.path.join(out, "face-recognition", "face_recognition_sface_2021dec.onnx"), rng)


if __name__ == "__main__":
    main()
