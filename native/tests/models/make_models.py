"""Writes the small ONNX models and tokenizer files the native tests load (the real model files
cannot be fetched here), with the values the tests expect, computed by numpy in float32 in the
same order as the program (numpy's sum and dot do not add in order, so sums are accumulated row by
row). Each model is tiny and deterministic."""
import json
import os
import shutil
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper
from tokenizers import AddedToken, Regex, Tokenizer, decoders, models, normalizers
from tokenizers import pre_tokenizers, processors, trainers

import caption_models

F32 = np.float32
HIDDEN = 768
SIDE = 224
TEXT_LEN = 64
PAD_ID = 1


def save(model, path):
    model.ir_version = 8
    onnx.checker.check_model(model)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".tmp"
    onnx.save(model, tmp)
    os.replace(tmp, path)


def make_model(nodes, name, inputs, outputs, initializers):
    graph = helper.make_graph(nodes, name, inputs, outputs, initializer=initializers)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


def add_one(path):
    """y = x + 1 over a float vector of any length."""
    one = helper.make_tensor("one", TensorProto.FLOAT, [1], [1.0])
    node = helper.make_node("Add", ["x", "one"], ["y"])
    save(make_model([node], "add_one",
                    [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["n"])],
                    [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["n"])], [one]),
         path)


def write_json(path, value):
    with open(path, "w", encoding="utf-8") as f:
        json.dump(value, f, ensure_ascii=False)


# ---- Pre-processing and unit vectors -----------------------------------------------------------

def chw_normalized(rgb, mean, std):
    """rgb: H x W x 3 uint8 -> 3*H*W float32: (p / 255 - mean) / std, one rounding per step."""
    x = rgb.astype(F32)
    x = x / F32(255.0)
    x = x - np.asarray(mean, dtype=F32)
    x = x / np.asarray(std, dtype=F32)
    return np.ascontiguousarray(x.transpose(2, 0, 1)).reshape(-1)


def l2_normalize(v):
    v = np.asarray(v, dtype=F32)
    squares = v * v
    total = np.add.accumulate(squares, dtype=F32)[-1] if v.size else F32(0)
    if not total > 0:
        return v
    return v / np.sqrt(F32(total))


def mean_rows(h2d, n):
    acc = np.zeros(h2d.shape[1], dtype=F32)
    for r in range(n):
        acc = acc + h2d[r]
    return acc * (F32(1.0) / F32(n))


def preprocess_fixtures(out):
    rng = np.random.default_rng(7)
    pixels = rng.integers(0, 256, size=(5, 7, 3), dtype=np.uint8)
    imagenet = ([0.485, 0.456, 0.406], [0.229, 0.224, 0.225])
    vec = rng.standard_normal(1000).astype(F32) * F32(3.7)
    with open(os.path.join(out, "preprocess-pixels.rgb"), "wb") as f:
        f.write(pixels.tobytes())
    chw_normalized(pixels, *imagenet).astype("<f4").tofile(
        os.path.join(out, "preprocess-imagenet.f32"))
    chw_normalized(pixels, [0.5] * 3, [0.5] * 3).astype("<f4").tofile(
        os.path.join(out, "preprocess-half.f32"))
    vec.astype("<f4").tofile(os.path.join(out, "l2-input.f32"))
    l2_normalize(vec).astype("<f4").tofile(os.path.join(out, "l2-output.f32"))


# ---- Tokenizers --------------------------------------------------------------------------------

CORPUS = [
    "a photo of a cat sleeping on the sofa",
    "a photo of a dog running on the beach at sunset",
    "mountains and lakes under a blue sky",
    "a city street at night with cars and lights",
    "people at a birthday party with a cake",
    "a bowl of fruit on a wooden table",
    "snow covered trees in the forest",
    "the ocean waves crashing on the rocks",
    "a child playing in the park with a ball",
    "flowers in a garden during spring",
    "crème brûlée and café au lait in paris",
    "a bird sitting on a branch of a tree",
    "a portrait of a woman smiling",
    "an old building with a clock tower",
    "boats in the harbour on a sunny day",
    "a plate of food at a restaurant",
]

CASES = [
    "a photo of a cat",
    "Crème Brûlée à la Café",
    "sunset 🌅 over the sea 🐱!",
    "  blank   runs \t and\n\nnew lines  ",
    "</s> in the middle </s>",
    "<loc_1><loc_2> near <mask> the dog",
    "cat catalog cats, cat",
    "ＦＵＬＬ width ｔｅｘｔ",
    "İstanbul ΣΊΣΥΦΟΣ",
    "",
    " ",
    "a photo of a dog running on the beach at sunset " * 8,
]


def unigram_tokenizer(truncation=None, padding=None):
    tok = Tokenizer(models.Unigram())
    tok.normalizer = normalizers.Sequence([
        normalizers.NFKC(), normalizers.Replace(Regex(" {2,}"), " "), normalizers.Lowercase()])
    tok.pre_tokenizer = pre_tokenizers.Metaspace(replacement="▁", prepend_scheme="always")
    trainer = trainers.UnigramTrainer(vocab_size=220, special_tokens=["<pad>", "</s>", "<unk>"],
                                      unk_token="<unk>", shrinking_factor=0.75,
                                      show_progress=False)
    tok.train_from_iterator(CORPUS, trainer)
    tok.add_tokens([AddedToken("cat", single_word=True, normalized=True)])
    tok.post_processor = processors.TemplateProcessing(
        single="$A </s>", special_tokens=[("</s>", tok.token_to_id("</s>"))])
    tok.decoder = decoders.Metaspace(replacement="▁", prepend_scheme="always")
    if truncation:
        tok.enable_truncation(truncation)
    if padding:
        tok.enable_padding(pad_id=PAD_ID, pad_token="</s>", length=padding)
    return tok


def bpe_tokenizer():
    tok = Tokenizer(models.BPE())
    tok.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=False)
    trainer = trainers.BpeTrainer(vocab_size=420, special_tokens=["<s>", "<pad>", "</s>", "<unk>"],
                                  initial_alphabet=pre_tokenizers.ByteLevel.alphabet(),
                                  show_progress=False)
    tok.train_from_iterator(CORPUS, trainer)
    tok.add_special_tokens(["<loc_1>", "<loc_2>", AddedToken("<mask>", lstrip=True, special=True)])
    tok.add_tokens([AddedToken(" the dog", normalized=False)])
    tok.post_processor = processors.RobertaProcessing(("</s>", tok.token_to_id("</s>")),
                                                      ("<s>", tok.token_to_id("<s>")))
    tok.decoder = decoders.ByteLevel()
    tok.enable_truncation(24)
    return tok


def tokenizer_cases(tok):
    cases = []
    for text in CASES:
        with_special = tok.encode(text, add_special_tokens=True).ids
        plain = tok.encode(text, add_special_tokens=False).ids
        cases.append({"text": text, "ids": with_special, "plainIds": plain,
                      "decoded": tok.decode(with_special, skip_special_tokens=True),
                      "decodedAll": tok.decode(with_special, skip_special_tokens=False)})
    return cases


def tokenizer_fixtures(out):
    folder = os.path.join(out, "tokenizers")
    os.makedirs(folder, exist_ok=True)
    table = []
    for name, tok in [("unigram", unigram_tokenizer()),
                      ("unigram-padded", unigram_tokenizer(truncation=12, padding=16)),
                      ("bpe", bpe_tokenizer())]:
        tok.save(os.path.join(folder, name + ".json"))
        table.append({"file": name + ".json", "cases": tokenizer_cases(tok)})
    write_json(os.path.join(folder, "expected.json"), table)


# ---- The image-text model ----------------------------------------------------------------------

def image_models(out, rng):
    """pixel_values [1,3,224,224] -> last_hidden_state [1,196,768] = reshape(x) * w, and in the
    two-output form also pooler_output [1,768] = hidden[:, 0] + b."""
    w = (rng.standard_normal(HIDDEN).astype(F32) * F32(0.5) + F32(1.0)).astype(F32)
    b = (rng.standard_normal(HIDDEN).astype(F32) * F32(0.1)).astype(F32)
    shape = helper.make_tensor("shape", TensorProto.INT64, [3], [1, 196, HIDDEN])
    zero = helper.make_tensor("zero", TensorProto.INT64, [], [0])
    x_info = helper.make_tensor_value_info("pixel_values", TensorProto.FLOAT, [1, 3, SIDE, SIDE])
    hidden_info = helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT,
                                                [1, 196, HIDDEN])
    pooled_info = helper.make_tensor_value_info("pooler_output", TensorProto.FLOAT, [1, HIDDEN])
    base = [helper.make_node("Reshape", ["pixel_values", "shape"], ["r"]),
            helper.make_node("Mul", ["r", "w"], ["last_hidden_state"])]
    inits = [shape, numpy_helper.from_array(w, "w")]
    pooled = base + [helper.make_node("Gather", ["last_hidden_state", "zero"], ["g"], axis=1),
                     helper.make_node("Add", ["g", "b"], ["pooler_output"])]
    save(make_model(pooled, "image_two", [x_info], [hidden_info, pooled_info],
                    inits + [zero, numpy_helper.from_array(b, "b")]),
         os.path.join(out, "siglip-visual", "model.onnx"))
    save(make_model(base, "image_one", [x_info], [hidden_info], inits),
         os.path.join(out, "siglip-visual-mean", "model.onnx"))
    # A fast model under the slow model's id, to replace it during an inference.
    save(make_model(base, "image_one", [x_info], [hidden_info], inits),
         os.path.join(out, "replacement", "slow-siglip", "model.onnx"))

    def evaluate(rgb):
        x = chw_normalized(rgb, [0.5] * 3, [0.5] * 3).reshape(196, HIDDEN)
        hidden = x * w
        return {"pooled": l2_normalize(hidden[0] + b).tolist(),
                "mean": l2_normalize(mean_rows(hidden, 196)).tolist()}

    yy, xx = np.mgrid[0:SIDE, 0:SIDE]
    gradient = np.stack([(xx * 255) // (SIDE - 1), (yy * 255) // (SIDE - 1),
                         ((xx + yy) * 3) % 256], axis=-1).astype(np.uint8)
    noise = rng.integers(0, 256, size=(SIDE, SIDE, 3), dtype=np.uint8)
    expected = {}
    for name, rgb in [("gradient", gradient), ("noise", noise)]:
        with open(os.path.join(out, "picture-%s.rgb" % name), "wb") as f:
            f.write(rgb.tobytes())
        expected[name] = evaluate(rgb)
    write_json(os.path.join(out, "image-expected.json"), expected)


def slow_model(out, rng):
    """An image model that takes a while: a chain of 768 x 768 products with tanh in between."""
    m = (rng.standard_normal((HIDDEN, HIDDEN)).astype(F32) * F32(0.06)).astype(F32)
    shape_in = helper.make_tensor("shape_in", TensorProto.INT64, [2], [196, HIDDEN])
    shape_out = helper.make_tensor("shape_out", TensorProto.INT64, [3], [1, 196, HIDDEN])
    nodes = [helper.make_node("Reshape", ["pixel_values", "shape_in"], ["h0"])]
    steps = 700
    for i in range(steps):
        nodes.append(helper.make_node("MatMul", ["h%d" % i, "m"], ["p%d" % i]))
        nodes.append(helper.make_node("Tanh", ["p%d" % i], ["h%d" % (i + 1)]))
    nodes.append(helper.make_node("Reshape", ["h%d" % steps, "shape_out"], ["last_hidden_state"]))
    save(make_model(nodes, "slow",
                    [helper.make_tensor_value_info("pixel_values", TensorProto.FLOAT,
                                                   [1, 3, SIDE, SIDE])],
                    [helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT,
                                                   [1, 196, HIDDEN])],
                    [shape_in, shape_out, numpy_helper.from_array(m, "m")]),
         os.path.join(out, "slow-siglip", "model.onnx"))


def text_models(out, rng):
    """input_ids [1,64] -> last_hidden_state [1,64,768] = table[ids], and in the two-output form
    also pooler_output [1,768] = hidden[:, 0] + hidden[:, 1]."""
    tok = unigram_tokenizer()
    vocab = tok.get_vocab_size(with_added_tokens=True)
    table = rng.standard_normal((vocab, HIDDEN)).astype(F32)
    ids_info = helper.make_tensor_value_info("input_ids", TensorProto.INT64, [1, TEXT_LEN])
    hidden_info = helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT,
                                                [1, TEXT_LEN, HIDDEN])
    pooled_info = helper.make_tensor_value_info("pooler_output", TensorProto.FLOAT, [1, HIDDEN])
    i0 = helper.make_tensor("i0", TensorProto.INT64, [], [0])
    i1 = helper.make_tensor("i1", TensorProto.INT64, [], [1])
    base = [helper.make_node("Gather", ["table", "input_ids"], ["last_hidden_state"], axis=0)]
    pooled = base + [helper.make_node("Gather", ["last_hidden_state", "i0"], ["a"], axis=1),
                     helper.make_node("Gather", ["last_hidden_state", "i1"], ["c"], axis=1),
                     helper.make_node("Add", ["a", "c"], ["pooler_output"])]
    inits = [numpy_helper.from_array(table, "table")]
    for folder, nodes, outs, extra in [("siglip-text", pooled, [hidden_info, pooled_info], [i0, i1]),
                                       ("siglip-text-mean", base, [hidden_info], [])]:
        save(make_model(nodes, folder, [ids_info], outs, inits + extra),
             os.path.join(out, folder, "model.onnx"))
        tok.save(os.path.join(out, folder, "tokenizer.json"))

    texts = ["a photo of a cat", "", "sunset over the sea",
             "a photo of a dog running on the beach at sunset " * 6]
    expected = []
    for text in texts:
        ids = tok.encode(text, add_special_tokens=True).ids
        n = len(ids)
        padded = (ids + [PAD_ID] * TEXT_LEN)[:TEXT_LEN]
        hidden = table[np.asarray(padded)]
        expected.append({"text": text, "count": n,
                         "pooled": l2_normalize(hidden[0] + hidden[1]).tolist(),
                         "mean": l2_normalize(mean_rows(hidden, min(n, TEXT_LEN))).tolist()})
    write_json(os.path.join(out, "text-expected.json"), expected)

    # A text folder whose tokenizer uses a component the reader does not know.
    bad = os.path.join(out, "siglip-text-unsupported")
    os.makedirs(bad, exist_ok=True)
    shutil.copy(os.path.join(out, "siglip-text", "model.onnx"), os.path.join(bad, "model.onnx"))
    odd = unigram_tokenizer()
    odd.normalizer = normalizers.BertNormalizer()
    odd.save(os.path.join(bad, "tokenizer.json"))


def layouts(out):
    """Folders of each kind the registry recognises, built from the one-node model."""
    add_one(os.path.join(out, "add_one.onnx"))
    add_one(os.path.join(out, "face-detection", "face_detection_yunet_2023mar.onnx"))
    add_one(os.path.join(out, "plain-dir", "model.onnx"))
    caption = os.path.join(out, "caption")
    for part in ["vision_encoder_fp16", "embed_tokens_fp16", "encoder_model", "decoder_model_merged"]:
        add_one(os.path.join(caption, part + ".onnx"))
    bpe_tokenizer().save(os.path.join(caption, "tokenizer.json"))
    add_one(os.path.join(out, "caption-partial", "vision_encoder_fp16.onnx"))
    add_one(os.path.join(out, "caption-partial", "encoder_model.onnx"))




# ---- Face detector ---------------------------------------------------------------------------

DET_SIDE = 640
STRIDES = [8, 16, 32]


def gray_png(width, height, value=90):
    """A plain gray PNG of the given size (the constant-output detectors ignore the pixels)."""
    import struct
    import zlib

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff))
    raw = b"".join(b"\x00" + bytes([value]) * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def detector_outputs(cells):
    """cells: list of (stride, row, col, cls, obj, bbox4, kps10) -> name -> float32 array."""
    out = {}
    for t in STRIDES:
        n = DET_SIDE // t
        out["cls_%d" % t] = np.zeros((1, n * n, 1), F32)
        out["obj_%d" % t] = np.zeros((1, n * n, 1), F32)
        out["bbox_%d" % t] = np.zeros((1, n * n, 4), F32)
        out["kps_%d" % t] = np.zeros((1, n * n, 10), F32)
    for t, r, c, cls, obj, bbox, kps in cells:
        i = r * (DET_SIDE // t) + c
        out["cls_%d" % t][0, i, 0] = cls
        out["obj_%d" % t][0, i, 0] = obj
        out["bbox_%d" % t][0, i] = bbox
        out["kps_%d" % t][0, i] = kps
    return out


def constant_detector(path, outputs):
    """Input "image" [1,3,640,640]; every output a constant (plus 0 x the input's minimum, so the
    input is used), declared in reverse name order."""
    nodes = [helper.make_node("ReduceMin", ["image"], ["m"], keepdims=0),
             helper.make_node("Mul", ["m", "zero"], ["z"])]
    inits = [helper.make_tensor("zero", TensorProto.FLOAT, [], [0.0])]
    infos = []
    for name in sorted(outputs, reverse=True):
        value = outputs[name]
        inits.append(numpy_helper.from_array(value, "c_" + name))
        nodes.append(helper.make_node("Add", ["c_" + name, "z"], [name]))
        infos.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, list(value.shape)))
    save(make_model(nodes, "detector",
                    [helper.make_tensor_value_info("image", TensorProto.FLOAT,
                                                   [1, 3, DET_SIDE, DET_SIDE])], infos, inits),
         path)


def clamp32(v):
    return F32(min(max(F32(v), F32(0.0)), F32(1.0))) if not np.isnan(v) else F32(v)


def decode_faces(outputs, width, height):
    """The detector's cell decoding, sort and suppression, in float32 step by step."""
    W, H = F32(width), F32(height)
    s = min(F32(DET_SIDE) / W, F32(DET_SIDE) / H)
    rnd = lambda v: F32(np.floor(np.float64(v) + 0.5)) if v >= 0 else F32(-np.floor(-np.float64(v) + 0.5))
    nw, nh = rnd(W * s), rnd(H * s)
    pad_x = rnd((F32(DET_SIDE) - nw) * F32(0.5))
    pad_y = rnd((F32(DET_SIDE) - nh) * F32(0.5))
    cands = []
    for t in STRIDES:
        n = DET_SIDE // t
        ft = F32(t)
        cls, obj = outputs["cls_%d" % t].reshape(-1), outputs["obj_%d" % t].reshape(-1)
        bbox, kps = outputs["bbox_%d" % t].reshape(-1), outputs["kps_%d" % t].reshape(-1)
        for r in range(n):
            for c in range(n):
                i = r * n + c
                score = np.sqrt(F32(clamp32(cls[i]) * clamp32(obj[i])))
                if not score >= F32(0.5):
                    continue
                dx, dy, dw, dh = bbox[4 * i:4 * i + 4]
                cx, cy = (F32(c) + dx) * ft, (F32(r) + dy) * ft
                bw, bh = np.exp(dw) * ft, np.exp(dh) * ft
                box = [clamp32(((cx - bw * F32(0.5)) - pad_x) / s / W),
                       clamp32(((cy - bh * F32(0.5)) - pad_y) / s / H),
                       clamp32((bw / s) / W), clamp32((bh / s) / H)]
                pts = [[clamp32(((F32(c) + kps[10 * i + 2 * k]) * ft - pad_x) / s / W),
                        clamp32(((F32(r) + kps[10 * i + 2 * k + 1]) * ft - pad_y) / s / H)]
                       for k in range(5)]
                if not all(np.isfinite(v) for v in box + sum(pts, [])):
                    continue
                cands.append((score, box, pts))
    cands.sort(key=lambda x: -x[0])  # Python's sort is stable
    suppressed = [False] * len(cands)
    kept = []
    for a in range(len(cands)):
        if suppressed[a]:
            continue
        xa, ya, wa, ha = cands[a][1]
        for b in range(a + 1, len(cands)):
            if suppressed[b]:
                continue
            xb, yb, wb, hb = cands[b][1]
            left, top = max(xa, xb), max(ya, yb)
            right, bottom = min(F32(xa + wa), F32(xb + wb)), min(F32(ya + ha), F32(yb + hb))
            inter = max(F32(right - left), F32(0)) * max(F32(bottom - top), F32(0))
            union = wa * ha + wb * hb - inter
            if union > 0 and inter / union > F32(0.3):
                suppressed[b] = True
        kept.append({"x": float(xa), "y": float(ya), "w": float(wa), "h": float(ha),
                     "confidence": float(cands[a][0]),
                     "landmarks": [[float(p[0]), float(p[1])] for p in cands[a][2]]})
    return kept


def detector_models(out):
    kp = [0.3, 0.3, 0.7, 0.3, 0.5, 0.5, 0.35, 0.7, 0.65, 0.7]
    nan = float("nan")
    inf = float("inf")
    main_cells = [
        (8, 10, 20, 0.9, 0.9, [0.5, 0.5, 1.0, 1.2], kp),      # score 0.9
        (8, 40, 40, 0.25, 1.0, [0.0, 0.0, 0.5, 0.5], kp),     # exactly 0.5: kept
        (8, 60, 60, 0.2499, 1.0, [0.0, 0.0, 0.5, 0.5], kp),   # 0.4999: dropped
        (8, 70, 10, nan, 1.0, [0.0, 0.0, 0.5, 0.5], kp),      # NaN score: dropped
        (8, 70, 30, 1.0, 1.0, [nan, 0.0, 0.5, 0.5], kp),      # NaN box: dropped
        (8, 30, 0, 2.0, 0.8, [-3.0, 0.0, 2.0, 2.0], [-5] * 10),  # cut by the left edge
        (16, 5, 10, 0.49, 1.0, [0.5, 0.5, 1.0, 1.0], kp),     # 0.7: near the stride-8 face
        (16, 30, 30, 0.64, 1.0, [0.0, 0.0, 1.0, 1.0], kp),    # equal scores 0.8 ...
        (32, 15, 15, 0.64, 1.0, [0.0, 0.0, 0.5, 0.5], kp),    # ... the earlier stride wins
        (8, 5, 75, 1.0, 1.0, [0.0, 0.0, -inf, 0.0], kp),      # zero width
        (8, 5, 75 - 0, 1.0, 1.0, [0.0, 0.0, -inf, 0.0], kp),  # (same cell twice is one cell)
        (16, 2, 37, 1.0, 1.0, [0.0, 0.0, -inf, 1.0], kp),     # zero width, same place
        (32, 2, 2, 0.8, 0.9, [0.5, 0.5, 0.2, 0.2], [1.0, 1.0] * 5),
        (32, 2, 3, 0.8, 0.89, [0.0, 0.5, 0.2, 0.2], [1.0, 1.0] * 5),
    ]
    # Two pairs of equal-sized squares at overlaps around the suppression threshold.
    for row, shift in [(20, 0.7), (24, 0.74), (34, 0.71)]:
        main_cells.append((16, row, 5, 0.95 - row * 0.002, 1.0, [0.0, 0.0, 1.0, 1.0], kp))
        main_cells.append((16, row, 5 + 1, 0.94 - row * 0.002, 1.0,
                           [shift * np.e - 1.0, 0.0, 1.0, 1.0], kp))
    outputs = detector_outputs(main_cells)
    constant_detector(os.path.join(out, "detector", "main.onnx"), outputs)
    none = detector_outputs([])
    constant_detector(os.path.join(out, "detector", "empty.onnx"), none)
    missing = dict(outputs)
    del missing["kps_32"]
    constant_detector(os.path.join(out, "detector", "missing.onnx"), missing)
    short = dict(outputs)
    short["bbox_16"] = np.zeros((1, 40 * 40, 3), F32)
    constant_detector(os.path.join(out, "detector", "short.onnx"), short)

    sizes = {"square": (640, 640), "wide": (1280, 640), "odd": (1000, 667), "tall": (300, 900),
             "tiny": (1, 1)}
    expected = {}
    for name, (w, h) in sizes.items():
        with open(os.path.join(out, "detector", "picture-%s.png" % name), "wb") as f:
            f.write(gray_png(w, h))
        expected[name] = decode_faces(outputs, w, h)
    write_json(os.path.join(out, "detector", "expected.json"), expected)



# ---- Face alignment ---------------------------------------------------------------------------

TEMPLATE = [(38.2946, 51.6963), (73.5318, 51.5014), (56.0252, 71.7366), (41.5493, 92.3655),
            (70.7299, 92.2041)]


def align(rgb, landmarks):
    """The similarity fit, inverse mapping and bilinear rounding in float64, in program order."""
    H, W = rgb.shape[0], rgb.shape[1]
    p = [(float(F32(x)) * W, float(F32(y)) * H) for x, y in landmarks[:5]]
    mx = my = ux = uy = 0.0
    for i in range(5):
        mx += p[i][0]; my += p[i][1]; ux += TEMPLATE[i][0]; uy += TEMPLATE[i][1]
    mx /= 5.0; my /= 5.0; ux /= 5.0; uy /= 5.0
    S = na = nb = 0.0
    for i in range(5):
        sx, sy = p[i][0] - mx, p[i][1] - my
        dx, dy = TEMPLATE[i][0] - ux, TEMPLATE[i][1] - uy
        S += sx * sx + sy * sy
        na += dx * sx + dy * sy
        nb += dy * sx - dx * sy
    a, b = na / S, nb / S
    tx = ux - a * mx + b * my
    ty = uy - b * mx - a * my
    crop = np.zeros((112, 112, 3), np.uint8)
    k = 1.0 / (a * a + b * b)
    for v in range(112):
        for u in range(112):
            sx = k * (a * (u - tx) + b * (v - ty))
            sy = k * (a * (v - ty) - b * (u - tx))
            if not (0.0 <= sx < W - 1.0 and 0.0 <= sy < H - 1.0):
                continue
            x0, y0 = int(np.floor(sx)), int(np.floor(sy))
            x1, y1 = min(x0 + 1, W - 1), min(y0 + 1, H - 1)
            fx, fy = sx - x0, sy - y0
            for c in range(3):
                value = ((1 - fx) * (1 - fy) * float(rgb[y0, x0, c]) + fx * (1 - fy) * float(rgb[y0, x1, c])
                         + (1 - fx) * fy * float(rgb[y1, x0, c]) + fx * fy * float(rgb[y1, x1, c]))
                r = np.floor(value)
                r += 1.0 if value - r >= 0.5 else 0.0
                crop[v, u, c] = int(min(max(r, 0.0), 255.0))
    return crop


def alignment_fixtures(out, rng):
    W, H = 160, 120
    rgb = rng.integers(0, 256, size=(H, W, 3), dtype=np.uint8)
    folder = os.path.join(out, "align")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "picture.rgb"), "wb") as f:
        f.write(rgb.tobytes())
    cases = []
    for angle, scale, cx, cy in [(0.3, 0.9, 80, 60), (-1.2, 1.6, 70, 50), (2.5, 0.5, 10, 15),
                                 (0.1, 1.1, 155, 100), (3.0, 2.0, -20, 60)]:
        ca, sa = np.cos(angle), np.sin(angle)
        lm = []
        for tx, ty in TEMPLATE:
            dx, dy = (tx - 56.02616) * scale, (ty - 71.90078) * scale
            lm.append([float(F32((cx + ca * dx - sa * dy) / W)), float(F32((cy + sa * dx + ca * dy) / H))])
        crop = align(rgb, lm)
        name = "crop-%d.rgb" % len(cases)
        with open(os.path.join(folder, name), "wb") as f:
            f.write(crop.tobytes())
        cases.append({"landmarks": lm, "crop": name})
    write_json(os.path.join(folder, "cases.json"), {"width": W, "height": H, "cases": cases})



def carrying_embedder(out):
    """crop [1,3,112,112] -> embedding [1,37632]: the input itself, so tests see the aligned crop."""
    shape = helper.make_tensor("shape", TensorProto.INT64, [2], [1, 3 * 112 * 112])
    save(make_model([helper.make_node("Reshape", ["crop", "shape"], ["embedding"])], "embedder",
                    [helper.make_tensor_value_info("crop", TensorProto.FLOAT, [1, 3, 112, 112])],
                    [helper.make_tensor_value_info("embedding", TensorProto.FLOAT,
                                                   [1, 3 * 112 * 112])], [shape]),
         os.path.join(out, "embedder", "carry.onnx"))

def exact_score(target):
    """A class value whose float32 square root with an object value of 1 is float32(target)."""
    want = F32(target)
    cls = F32(want * want)
    for _ in range(64):
        got = np.sqrt(F32(cls) * F32(1.0), dtype=F32)
        if got == want:
            return float(cls)
        cls = np.nextafter(cls, F32(1.0) if got < want else F32(0.0), dtype=F32)
    raise ValueError("no float32 class value gives %r" % target)


def slow_constant_detector(path, outputs, steps=40):
    """A constant detector whose outputs wait on a chain of products over the input."""
    side = 256
    m = (np.random.default_rng(7).standard_normal((side, side)).astype(F32) * F32(0.06))
    nodes = [helper.make_node("Reshape", ["image", "shape"], ["h0"])]
    for i in range(steps):
        nodes.append(helper.make_node("MatMul", ["h%d" % i, "m"], ["p%d" % i]))
        nodes.append(helper.make_node("Tanh", ["p%d" % i], ["h%d" % (i + 1)]))
    nodes += [helper.make_node("ReduceMin", ["h%d" % steps], ["mn"], keepdims=0),
              helper.make_node("Mul", ["mn", "zero"], ["z"])]
    inits = [helper.make_tensor("zero", TensorProto.FLOAT, [], [0.0]),
             helper.make_tensor("shape", TensorProto.INT64, [2], [3 * DET_SIDE * DET_SIDE // side, side]),
             numpy_helper.from_array(m, "m")]
    infos = []
    for name in sorted(outputs):
        inits.append(numpy_helper.from_array(outputs[name], "c_" + name))
        nodes.append(helper.make_node("Add", ["c_" + name, "z"], [name]))
        infos.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, list(outputs[name].shape)))
    save(make_model(nodes, "slow_detector",
                    [helper.make_tensor_value_info("image", TensorProto.FLOAT,
                                                   [1, 3, DET_SIDE, DET_SIDE])], infos, inits),
         path)


def pipeline_models(out):
    """Detectors and embedders for the photo pipeline: faces of confidence 0.9, exactly 0.7 and
    0.69 (whose landmarks coincide, so embedding it would fail); one whose second face cannot
    be embedded; a slow one; an embedder answering 128 values (the mean of 294-value runs of
    the crop)."""
    kp = [0.3, 0.3, 0.7, 0.3, 0.5, 0.5, 0.35, 0.7, 0.65, 0.7]
    same = [0.5] * 10
    cells = [(8, 10, 20, exact_score(0.9), 1.0, [0.5, 0.5, 1.0, 1.2], kp),
             (16, 20, 20, exact_score(0.7), 1.0, [0.0, 0.0, 1.0, 1.0], kp),
             (32, 5, 15, exact_score(0.69), 1.0, [0.0, 0.0, 0.5, 0.5], same)]
    folder = os.path.join(out, "pipeline")
    constant_detector(os.path.join(folder, "faces.onnx"), detector_outputs(cells))
    bad = [cells[0], (16, 20, 20, exact_score(0.8), 1.0, [0.0, 0.0, 1.0, 1.0], same)]
    constant_detector(os.path.join(folder, "bad-second-face.onnx"), detector_outputs(bad))
    slow_constant_detector(os.path.join(folder, "slow.onnx"), detector_outputs(cells))
    shape = helper.make_tensor("shape", TensorProto.INT64, [3], [1, 128, 3 * 112 * 112 // 128])
    save(make_model([helper.make_node("Reshape", ["crop", "shape"], ["r"]),
                     helper.make_node("ReduceMean", ["r"], ["embedding"], axes=[2], keepdims=0)],
                    "embedder128",
                    [helper.make_tensor_value_info("crop", TensorProto.FLOAT, [1, 3, 112, 112])],
                    [helper.make_tensor_value_info("embedding", TensorProto.FLOAT, [1, 128])],
                    [shape]),
         os.path.join(folder, "sface.onnx"))


def external_tensor(name, location):
    """A float tensor of 4 values whose bytes the model says lie in another file."""
    t = helper.make_tensor(name, TensorProto.FLOAT, [4], [0.0] * 4)
    t.ClearField("float_data")
    t.data_location = TensorProto.EXTERNAL
    for key, value in [("location", location), ("offset", "0"), ("length", "16")]:
        entry = t.external_data.add()
        entry.key, entry.value = key, value
    return t


def write_raw(model, path):
    """Saved as it is: the library would resolve or check the external data on the way."""
    model.ir_version = 8
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(model.SerializeToString())


def external_data_models(out):
    """Models whose tensors point at a file outside them, wherever a tensor can sit: a graph's
    initializer, a subgraph's initializer, a node attribute's tensor, a sparse initializer's
    values; and one marked external by its data location alone."""
    secret = "../" * 12 + "etc/passwd"
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [4])
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, [4])
    folder = os.path.join(out, "external")
    add = helper.make_node("Add", ["x", "w"], ["y"])
    write_raw(make_model([add], "initializer", [x], [y], [external_tensor("w", secret)]),
              os.path.join(folder, "initializer.onnx"))

    branch = helper.make_graph([helper.make_node("Add", ["x", "w"], ["y"])], "branch", [], [y],
                               initializer=[external_tensor("w", secret)])
    plain = helper.make_graph([helper.make_node("Identity", ["x"], ["y"])], "plain", [], [y])
    cond = helper.make_tensor("cond", TensorProto.BOOL, [], [True])
    when = helper.make_node("If", ["cond"], ["y"], then_branch=branch, else_branch=plain)
    write_raw(make_model([when], "subgraph", [x], [y], [cond]),
              os.path.join(folder, "subgraph.onnx"))

    const = helper.make_node("Constant", [], ["w"], value=external_tensor("value", secret))
    write_raw(make_model([const, add], "attribute", [x], [y], []),
              os.path.join(folder, "attribute.onnx"))

    sparse = helper.make_sparse_tensor(external_tensor("w", secret),
                                       helper.make_tensor("i", TensorProto.INT64, [4], [0, 1, 2, 3]),
                                       [4])
    graph = helper.make_graph([add], "sparse", [x], [y], sparse_initializer=[sparse])
    write_raw(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]),
              os.path.join(folder, "sparse.onnx"))

    located = external_tensor("w", secret)
    located.ClearField("external_data")
    located.raw_data = b"\0" * 16
    write_raw(make_model([add], "location", [x], [y], [located]),
              os.path.join(folder, "location.onnx"))


def main():
    out_dir = sys.argv[1]
    os.makedirs(out_dir, exist_ok=True)
    rng = np.random.default_rng(2024)
    layouts(out_dir)
    preprocess_fixtures(out_dir)
    tokenizer_fixtures(out_dir)
    image_models(out_dir, rng)
    slow_model(out_dir, rng)
    text_models(out_dir, rng)
    detector_models(out_dir)
    alignment_fixtures(out_dir, rng)
    carrying_embedder(out_dir)
    caption_models.write(out_dir, save, make_model)
    pipeline_models(out_dir)
    external_data_models(out_dir)


if __name__ == "__main__":
    main()
