"""Writes the three analysis models under their real file names, with the real input and output
names and shapes and roughly the cost of the real ones, for bench/vision-task.mjs and
bench/faces.cpp:

- image model: 12 layers of the projections of a base vision transformer over 196 tokens of 768
  (768->2304, 768->768, 768->3072->768), about 16.6 G multiply-adds;
- face detector: input "input" [1, 3, 640, 640]; five 3x3 convolutions of stride 2 (16, 32, 64,
  64, 64 channels, the last three the maps of strides 8, 16 and 32) and a 1x1 head of 16 channels
  on each map, reshaped into the twelve outputs cls_/obj_/bbox_/kps_ 8, 16, 32 of shapes
  [1, n*n, 1], [1, n*n, 1], [1, n*n, 4], [1, n*n, 10], declared in the real order; about 0.36 G.
  Each output is a constant plus 0 x its head: the test pipeline's two faces that embed, each
  seen by 13 cells (its own, the 8 around it and 4 at the next stride) as a real detector sees
  a face, so the suppression has 26 candidates and keeps the two;
- face embedder: input "data" [1, 3, 112, 112]; seven 3x3 convolutions (64, 64, 128, 128, 256,
  256, 512 channels, four of stride 2) and a 25088x128 product, about 0.53 G per face; its output
  "fc1" [1, 128] is the 128 means of the crop plus 0 x that product, so faces that look alike
  embed alike.

    python bench/vision-models.py <models folder> [--faces-only]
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


def conv(rng, nodes, inits, x, name, cin, cout, stride, kernel=3, relu=True):
    """A convolution with He-scaled weights (so values keep their size through the layers)."""
    w = rng.standard_normal((cout, cin, kernel, kernel)).astype(F32)
    w *= F32(np.sqrt(2.0 / (cin * kernel * kernel)))
    inits += [numpy_helper.from_array(w, name + "_w"),
              numpy_helper.from_array(np.zeros(cout, F32), name + "_b")]
    out = name + ("_c" if relu else "")
    nodes.append(helper.make_node("Conv", [x, name + "_w", name + "_b"], [out],
                                  kernel_shape=[kernel, kernel], strides=[stride, stride],
                                  pads=[kernel // 2] * 4))
    if relu:
        nodes.append(helper.make_node("Relu", [out], [name]))
    return name


def face_cells(t, r, c, score, bbox, kps, rng):
    """A face's cell and the cells around it that see the same face less surely: the eight
    neighbours at its stride and a 2x2 block at the next, each pointing at about the same box
    and landmarks, with scores below the face's."""
    cx, cy = (c + bbox[0]) * t, (r + bbox[1]) * t
    bw, bh = np.exp(bbox[2]) * t, np.exp(bbox[3]) * t
    px = [(c + kps[2 * k]) * t for k in range(5)]
    py = [(r + kps[2 * k + 1]) * t for k in range(5)]
    cells = [(t, r, c, score, 1.0, bbox, kps)]
    around = [(t, r + dr, c + dc) for dr in (-1, 0, 1) for dc in (-1, 0, 1) if dr or dc]
    if t < 32:
        u = 2 * t
        r0, c0 = int(np.floor(cy / u - 0.5)), int(np.floor(cx / u - 0.5))
        around += [(u, r0 + dr, c0 + dc) for dr in (0, 1) for dc in (0, 1)]
    top = np.sqrt(score)
    for s, rr, cc in around:
        j = rng.uniform(-0.05, 0.05, 4)
        box = [cx / s - cc + j[0], cy / s - rr + j[1], np.log(bw / s) + j[2], np.log(bh / s) + j[3]]
        pts = sum(([px[k] / s - cc, py[k] / s - rr] for k in range(5)), [])
        cells.append((s, rr, cc, float(top * rng.uniform(0.75, 0.98)) ** 2, 1.0, box, pts))
    return cells


def detector(path, rng, cells):
    outputs = mm.detector_outputs(cells)
    nodes, inits = [], [helper.make_tensor("zero", TensorProto.FLOAT, [], [0.0])]
    x = conv(rng, nodes, inits, "input", "c1", 3, 16, 2)
    x = conv(rng, nodes, inits, x, "c2", 16, 32, 2)
    maps = {8: conv(rng, nodes, inits, x, "c3", 32, 64, 2)}
    maps[16] = conv(rng, nodes, inits, maps[8], "c4", 64, 64, 2)
    maps[32] = conv(rng, nodes, inits, maps[16], "c5", 64, 64, 2)
    inits.append(helper.make_tensor("parts", TensorProto.INT64, [4], [1, 1, 4, 10]))
    for t, feature in maps.items():
        n = mm.DET_SIDE // t
        head = conv(rng, nodes, inits, feature, "head%d" % t, 64, 16, 1, kernel=1, relu=False)
        inits.append(helper.make_tensor("cells%d" % t, TensorProto.INT64, [3], [1, n * n, 16]))
        parts = ["%s_%d_raw" % (kind, t) for kind in ("cls", "obj", "bbox", "kps")]
        nodes += [helper.make_node("Transpose", [head], [head + "_t"], perm=[0, 2, 3, 1]),
                  helper.make_node("Reshape", [head + "_t", "cells%d" % t], [head + "_r"]),
                  helper.make_node("Split", [head + "_r", "parts"], parts, axis=2)]
        for raw in parts:
            name = raw[:-4]
            inits.append(numpy_helper.from_array(outputs[name], "c_" + name))
            nodes += [helper.make_node("Mul", [raw, "zero"], [raw + "0"]),
                      helper.make_node("Add", ["c_" + name, raw + "0"], [name])]
    infos = [helper.make_tensor_value_info("%s_%d" % (kind, t), TensorProto.FLOAT,
                                           list(outputs["%s_%d" % (kind, t)].shape))
             for kind in ("cls", "obj", "bbox", "kps") for t in mm.STRIDES]
    mm.save(mm.make_model(
        nodes, "detector",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, 640, 640])], infos,
        inits), path)
    return outputs


def embedder(path, rng):
    nodes = [helper.make_node("Reshape", ["data", "mean_shape"], ["r"]),
             helper.make_node("ReduceMean", ["r"], ["means"], axes=[2], keepdims=0)]
    inits = [helper.make_tensor("mean_shape", TensorProto.INT64, [3], [1, 128, 3 * 112 * 112 // 128]),
             helper.make_tensor("zero", TensorProto.FLOAT, [], [0.0]),
             weights(rng, 7 * 7 * 512, 128, "fc_w")]
    x = "data"
    for k, (cin, cout, stride) in enumerate([(3, 64, 2), (64, 64, 1), (64, 128, 2), (128, 128, 1),
                                             (128, 256, 2), (256, 256, 1), (256, 512, 2)]):
        x = conv(rng, nodes, inits, x, "c%d" % (k + 1), cin, cout, stride)
    nodes += [helper.make_node("Flatten", [x], ["flat"], axis=1),
              helper.make_node("MatMul", ["flat", "fc_w"], ["fc"]),
              helper.make_node("Mul", ["fc", "zero"], ["fc0"]),
              helper.make_node("Add", ["means", "fc0"], ["fc1"])]
    mm.save(mm.make_model(
        nodes, "embedder",
        [helper.make_tensor_value_info("data", TensorProto.FLOAT, [1, 3, 112, 112])],
        [helper.make_tensor_value_info("fc1", TensorProto.FLOAT, [1, 128])], inits), path)


def main():
    out = sys.argv[1]
    faces_only = "--faces-only" in sys.argv[2:]
    if not faces_only:
        image_model(os.path.join(out, "siglip-visual", "model.onnx"), np.random.default_rng(28))
    rng = np.random.default_rng(29)
    kp = [0.3, 0.3, 0.7, 0.3, 0.5, 0.5, 0.35, 0.7, 0.65, 0.7]
    faces = [(8, 10, 20, mm.exact_score(0.9), [0.5, 0.5, 1.0, 1.2], kp),
             (16, 20, 20, mm.exact_score(0.7), [0.0, 0.0, 1.0, 1.0], kp)]
    cells = sum((face_cells(t, r, c, s, box, pts, rng) for t, r, c, s, box, pts in faces), [])
    outputs = detector(
        os.path.join(out, "face-detection", "face_detection_yunet_2023mar.onnx"), rng, cells)
    # The neighbours only add candidates: the suppression keeps the two faces alone.
    alone = mm.detector_outputs([(t, r, c, s, 1.0, box, pts) for t, r, c, s, box, pts in faces])
    for w, h in [(512, 384), (384, 512), (512, 171), (512, 512)]:
        assert mm.decode_faces(outputs, w, h) == mm.decode_faces(alone, w, h)
    embedder(os.path.join(out, "face-recognition", "face_recognition_sface_2021dec.onnx"), rng)


if __name__ == "__main__":
    main()
