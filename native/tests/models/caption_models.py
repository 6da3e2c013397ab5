"""A four-model caption directory with the real model's input and output names, small where the
layout leaves sizes free (hidden size 16, 300 scores), and a byte-level tokenizer whose id for
byte b is 4 + b.

The picture steers the decoding: the vision encoder hands on the red values of the top row at
every sixth column (128 values), the encoder passes its input through, and at step k (k = the
past decoder length when the cache flag is set, else 0) the decoder makes script[k] win. A script
value of 240 + j instead makes the decoder answer a fact about what it received:

  240 flag, 241 past decoder length, 242 past encoder length, 243 any past value non-zero,
  244 L, 245 sum of the encoder mask, 246 positions of inputs_embeds, 247 past length of the
  last layer's decoder value (all these as the id of the character "0" + n), 248 the token fed
  this step, 249 the last token in the decoder cache, 250 the last position of the encoder cache,
  251 the first prompt token after the image positions (these as the id itself);
  252 answers logits of rank 2 and 253 a present.3.decoder.key of rank 2.

The logits are [1, 2, V]: position 0 favours "X", so a reader of the wrong position is seen.
Broken copies of the directory change one model's output layout."""
import os
import shutil

import numpy as np
from onnx import TensorProto, helper, numpy_helper
from tokenizers import Tokenizer, decoders, models, pre_tokenizers, processors

F32 = np.float32
SIDE = 768
HIDDEN = 16
POSITIONS = 8
VOCAB = 300
LAYERS = 6
HEADS = 12
HEAD = 64
DIGIT0 = 4 + ord("0")
MEAN, STD = 0.485, 0.229


def byte_chars():
    """The byte-level alphabet: the printable character that stands for each byte."""
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAD)) + list(range(0xAE, 0x100))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return {b: chr(c) for b, c in zip(bs, cs)}


def caption_tokenizer():
    vocab = {"<s>": 0, "<pad>": 1, "</s>": 2, "<unk>": 3}
    for b, ch in byte_chars().items():
        vocab[ch] = 4 + b
    tok = Tokenizer(models.BPE(vocab=vocab, merges=[], unk_token="<unk>"))
    tok.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=False)
    tok.add_special_tokens(["<s>", "<pad>", "</s>", "<unk>"])
    tok.post_processor = processors.RobertaProcessing(("</s>", 2), ("<s>", 0))
    tok.decoder = decoders.ByteLevel()
    return tok


def const(name, values, kind=TensorProto.INT64, dims=None):
    values = list(values) if isinstance(values, (list, tuple)) else [values]
    return helper.make_tensor(name, kind, [len(values)] if dims is None else dims, values)


def vision_encoder(path, save, make_model, layout="good"):
    """pixel_values [1,3,768,768] -> image_features [1,8,16]: the red top row at every sixth
    column, back in byte values."""
    nodes = [
        helper.make_node("Slice", ["pixel_values", "v_starts", "v_ends", "v_axes", "v_steps"],
                         ["row"]),
        helper.make_node("Mul", ["row", "std"], ["a"]),
        helper.make_node("Add", ["a", "mean"], ["b"]),
        helper.make_node("Mul", ["b", "scale"], ["c"]),
        helper.make_node("Round", ["c"], ["d"]),
    ]
    inits = [const("v_starts", [0, 0, 0]), const("v_ends", [1, 1, SIDE]),
             const("v_axes", [1, 2, 3]), const("v_steps", [1, 1, 6]),
             const("std", STD, TensorProto.FLOAT, []), const("mean", MEAN, TensorProto.FLOAT, []),
             const("scale", 255.0, TensorProto.FLOAT, [])]
    if layout == "flat":
        shape = [POSITIONS, HIDDEN]
    else:
        shape = [1, POSITIONS, HIDDEN]
    inits.append(const("shape", shape))
    if layout == "empty":
        nodes.append(helper.make_node("Reshape", ["d", "shape"], ["e"]))
        nodes.append(helper.make_node("Slice", ["e", "z", "z", "two"], ["image_features"]))
        inits += [const("z", [0]), const("two", [2])]
    else:
        nodes.append(helper.make_node("Reshape", ["d", "shape"], ["image_features"]))
    save(make_model(nodes, "vision_encoder",
                    [helper.make_tensor_value_info("pixel_values", TensorProto.FLOAT,
                                                   [1, 3, SIDE, SIDE])],
                    [helper.make_tensor_value_info("image_features", TensorProto.FLOAT,
                                                   [None] * len(shape))],
                    inits), path)


def embed_tokens(path, save, make_model):
    """input_ids [1,n] -> inputs_embeds [1,n,16]: row i is (i, 0, ..., 0)."""
    table = np.zeros((VOCAB, HIDDEN), F32)
    table[:, 0] = np.arange(VOCAB, dtype=F32)
    save(make_model([helper.make_node("Gather", ["table", "input_ids"], ["inputs_embeds"], axis=0)],
                    "embed_tokens",
                    [helper.make_tensor_value_info("input_ids", TensorProto.INT64, [1, "n"])],
                    [helper.make_tensor_value_info("inputs_embeds", TensorProto.FLOAT,
                                                   [1, "n", HIDDEN])],
                    [numpy_helper.from_array(table, "table")]), path)


def encoder(path, save, make_model):
    """last_hidden_state = inputs_embeds x attention_mask (per position)."""
    nodes = [helper.make_node("Cast", ["attention_mask"], ["m"], to=TensorProto.FLOAT),
             helper.make_node("Unsqueeze", ["m", "last"], ["m3"]),
             helper.make_node("Mul", ["inputs_embeds", "m3"], ["last_hidden_state"])]
    save(make_model(nodes, "encoder_model",
                    [helper.make_tensor_value_info("inputs_embeds", TensorProto.FLOAT,
                                                   [1, "L", HIDDEN]),
                     helper.make_tensor_value_info("attention_mask", TensorProto.INT64, [1, "L"])],
                    [helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT,
                                                   [1, "L", HIDDEN])],
                    [const("last", [2])]), path)


def decoder(path, save, make_model, logits_name="logits"):
    nodes, inits = [], []

    def node(op, ins, out, **attrs):
        nodes.append(helper.make_node(op, ins, [out], **attrs))
        return out

    def scalar_dim(tensor, axis, name):
        """A dimension of a tensor as a float [1]."""
        shape = node("Shape", [tensor], name + "_shape")
        dim = node("Gather", [shape, "axis%d" % axis], name + "_dim", axis=0)
        return node("Cast", [dim], name, to=TensorProto.FLOAT)

    for a in range(4):
        inits.append(const("axis%d" % a, [a]))
    inits += [const("minus_one", [-1]), const("big", [1 << 30]), const("ax2", [2]),
              const("kv_shape", [1, HEADS, 1, HEAD]), const("one_1", [1]),
              const("scalar_shape", [1, 1, 1, 1]), const("ten", 10.0, TensorProto.FLOAT, []),
              const("hundred", 100.0, TensorProto.FLOAT, []),
              const("digit0", float(DIGIT0), TensorProto.FLOAT, [1]),
              const("zero_f", 0.0, TensorProto.FLOAT, [1]),
              const("op_base", 240.0, TensorProto.FLOAT, [1]),
              const("op_last", 15.0, TensorProto.FLOAT, [1]),
              const("op_logits", 252.0, TensorProto.FLOAT, [1]),
              const("op_present", 253.0, TensorProto.FLOAT, [1]),
              const("head", float(HEAD), TensorProto.FLOAT, [1]),
              const("first_prompt", [POSITIONS * HIDDEN]),
              numpy_helper.from_array(np.arange(VOCAB, dtype=F32), "ids"),
              numpy_helper.from_array(
                  (np.arange(VOCAB) == 4 + ord("X")).astype(F32).reshape(1, 1, VOCAB) * F32(100),
                  "wrong_row")]

    flag = node("Cast", ["use_cache_branch"], "flag", to=TensorProto.FLOAT)
    s_dec = scalar_dim("past_key_values.0.decoder.key", 2, "s_dec")
    s_enc = scalar_dim("past_key_values.0.encoder.key", 2, "s_enc")
    big_l = scalar_dim("encoder_hidden_states", 1, "big_l")
    t_in = scalar_dim("inputs_embeds", 1, "t_in")
    s_last = scalar_dim("past_key_values.5.decoder.value", 2, "s_last")
    flat_h = node("Reshape", ["encoder_hidden_states", "minus_one"], "flat_h")
    step = node("Cast", [node("Mul", [flag, s_dec], "step_f")], "step", to=TensorProto.INT64)
    script = node("Gather", [flat_h, step], "script", axis=0)

    masks = node("Cast", ["encoder_attention_mask"], "mask_f", to=TensorProto.FLOAT)
    mask_sum = node("ReduceSum", [masks, "one_1"], "mask_sum_2", keepdims=0)
    mask_sum = node("Reshape", [mask_sum, "minus_one"], "mask_sum")
    pasts = ["past_key_values.%d.%s.%s" % (i, side, part) for i in range(LAYERS)
             for side in ("decoder", "encoder") for part in ("key", "value")]
    maxima = [node("ReduceMax", [node("Abs", [p], p + "_abs")], p + "_max", keepdims=0)
              for p in pasts]
    any_max = node("Max", maxima, "any_max")
    nonzero = node("Cast", [node("Greater", [any_max, "zero_f"], "any_nz_b")], "any_nz",
                   to=TensorProto.FLOAT)
    token = node("Reshape", [node("Slice", ["inputs_embeds", "axis0", "one_1", "ax2"], "tok3"),
                             "minus_one"], "token_all")
    token = node("Gather", [token, "axis0"], "token", axis=0)

    def last_cached(past, length, name):
        index = node("Mul", [node("Sub", [length, "one_f"], name + "_m1"), "head"], name + "_i")
        index = node("Cast", [index], name + "_ii", to=TensorProto.INT64)
        flat = node("Reshape", [past, "minus_one"], name + "_flat")
        return node("Gather", [flat, index], name, axis=0)

    inits.append(const("one_f", 1.0, TensorProto.FLOAT, [1]))
    last_dec = last_cached("past_key_values.0.decoder.key", s_dec, "last_dec")
    last_enc = last_cached("past_key_values.0.encoder.key", s_enc, "last_enc")
    first_prompt = node("Gather", [flat_h, "first_prompt"], "first_prompt_v", axis=0)

    counters = [flag, s_dec, s_enc, nonzero, big_l, mask_sum, t_in, s_last]
    facts = [node("Add", [c, "digit0"], "fact%d" % i) for i, c in enumerate(counters)]
    facts += [token, last_dec, last_enc, first_prompt] + ["zero_f"] * 4
    fact_table = node("Concat", facts, "facts", axis=0)
    is_op = node("GreaterOrEqual", [script, "op_base"], "is_op")
    j = node("Clip", [node("Sub", [script, "op_base"], "j_f"), "zero_f_s", "op_last_s"], "j_c")
    inits += [const("zero_f_s", 0.0, TensorProto.FLOAT, []),
              const("op_last_s", 15.0, TensorProto.FLOAT, [])]
    j = node("Cast", [j], "j", to=TensorProto.INT64)
    fact = node("Gather", [fact_table, j], "fact", axis=0)
    chosen = node("Where", [is_op, fact, script], "chosen")
    row = node("Cast", [node("Equal", ["ids", chosen], "hit")], "hit_f", to=TensorProto.FLOAT)
    row = node("Reshape", [node("Mul", [row, "ten"], "row10"), "row_shape"], "row3")
    inits.append(const("row_shape", [1, 1, VOCAB]))
    logits3 = node("Concat", ["wrong_row", row], "logits3", axis=1)

    # A chosen layout: the normal shape, or the rank-2 one when the script asks for it.
    def reshaped(x, normal, broken, bad_op, out):
        bad = node("Cast", [node("Equal", [script, bad_op], out + "_bad_b")], out + "_bad",
                   to=TensorProto.INT64)
        shapes = node("Concat", [normal, broken], out + "_shapes", axis=0)
        n = len_of[normal]
        start = node("Mul", [bad, "n_%d" % n], out + "_start")
        end = node("Add", [start, node("Add", ["n_%d" % n, node("Mul", [bad, "d_%d" % n],
                                                                out + "_d")], out + "_e0")],
                   out + "_end")
        shape = node("Slice", [shapes, start, end], out + "_shape")
        return node("Reshape", [x, shape], out)

    len_of = {"logits_normal": 3, "present_normal": 4}
    inits += [const("logits_normal", [1, 2, VOCAB]), const("logits_broken", [2, VOCAB]),
              const("present_broken", [-1, HEAD]), const("n_3", [3]), const("d_3", [-1]),
              const("n_4", [4]), const("d_4", [-2])]
    outputs = [reshaped(logits3, "logits_normal", "logits_broken", "op_logits", logits_name)]

    # Presents: the decoder side gains one position holding the token fed (the zero position
    # given in the first step is dropped); the encoder side is the encoder's first column, or
    # the past once the flag is set.
    start = node("Cast", [node("Sub", ["one_f", flag], "drop_f")], "drop", to=TensorProto.INT64)
    new_row = node("Expand", [node("Reshape", [token, "scalar_shape"], "tok4"), "kv_shape"],
                   "new_row")
    column = node("Slice", ["encoder_hidden_states", "axis0", "one_1", "ax2"], "column")
    column = node("Unsqueeze", [column, "axis1"], "column4")
    enc_rows = node("Expand", [column, "kv_shape"], "enc_rows")
    for i in range(LAYERS):
        for part in ("key", "value"):
            past = "past_key_values.%d.decoder.%s" % (i, part)
            grown = node("Concat", [past, new_row], past + "_grown", axis=2)
            name = "present.%d.decoder.%s" % (i, part)
            if i == 3 and part == "key":
                kept = node("Slice", [grown, start, "big", "ax2"], name + "_kept")
                node("Shape", [kept], name + "_normal")
                len_of[name + "_normal"] = 4
                outputs.append(reshaped(kept, name + "_normal", "present_broken", "op_present",
                                        name))
            else:
                outputs.append(node("Slice", [grown, start, "big", "ax2"], name))
        for part in ("key", "value"):
            past = "past_key_values.%d.encoder.%s" % (i, part)
            outputs.append(node("Where", ["use_cache_branch", past, enc_rows],
                                "present.%d.encoder.%s" % (i, part)))

    kv_dims = [1, HEADS, None, HEAD]
    kv = lambda n: helper.make_tensor_value_info(n, TensorProto.FLOAT, kv_dims)
    inputs = [helper.make_tensor_value_info("inputs_embeds", TensorProto.FLOAT, [1, "t", HIDDEN]),
              helper.make_tensor_value_info("encoder_hidden_states", TensorProto.FLOAT,
                                            [1, "L", HIDDEN]),
              helper.make_tensor_value_info("encoder_attention_mask", TensorProto.INT64, [1, "L"]),
              helper.make_tensor_value_info("use_cache_branch", TensorProto.BOOL, [1])]
    inputs += [kv(p) for p in ["past_key_values.%d.%s.%s" % (i, side, part)
                               for i in range(LAYERS) for side in ("decoder", "encoder")
                               for part in ("key", "value")]]
    # Declared in the normal layout; a broken answer differs from it only at run time.
    infos = [helper.make_tensor_value_info(o, TensorProto.FLOAT,
                                           [1, 2, VOCAB] if o == logits_name else kv_dims)
             for o in outputs]
    save(make_model(nodes, "decoder_model_merged", inputs, infos, inits), path)


def write(out, save, make_model):
    good = os.path.join(out, "captioner")
    vision_encoder(os.path.join(good, "vision_encoder.onnx"), save, make_model)
    embed_tokens(os.path.join(good, "embed_tokens.onnx"), save, make_model)
    encoder(os.path.join(good, "encoder_model.onnx"), save, make_model)
    decoder(os.path.join(good, "decoder_model_merged.onnx"), save, make_model)
    caption_tokenizer().save(os.path.join(good, "tokenizer.json"))

    def broken(name, part, build):
        folder = os.path.join(out, name)
        if os.path.isdir(folder):
            shutil.rmtree(folder)
        shutil.copytree(good, folder)
        build(os.path.join(folder, part))

    broken("captioner-flat-features", "vision_encoder.onnx",
           lambda p: vision_encoder(p, save, make_model, "flat"))
    broken("captioner-no-hidden", "vision_encoder.onnx",
           lambda p: vision_encoder(p, save, make_model, "empty"))
    broken("captioner-no-logits", "decoder_model_merged.onnx",
           lambda p: decoder(p, save, make_model, logits_name="scores"))
