"""The peer of bench/vision-task.mjs: the same three model files through ONNX Runtime from
Python, with Korvo's intra-op thread count (the usable cores less one, one below three) and
three photos in flight, each model running one photo at a time as Korvo's model locks have it.
Per photo: the JPEG decoded at a reduced scale through the decoder's DCT scaling (Pillow's draft
mode, the scale Korvo's thumbnail decodes at), both input tensors prepared from it (224 x 224
for the image model, the 640 x 640 letterbox for the detector), the image embedding scored
against the tag matrix, the faces decoded and suppressed, and each face's 112 x 112 crop
embedded. Prints one JSON line: seconds from loading the models to the last photo, photos, faces.

    python bench/vision-peer.py <models folder> <tag matrix file> <photo>...
"""
import json
import os
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import onnxruntime as ort
from PIL import Image

SIDE = 640
STRIDES = (8, 16, 32)
FILES = ("siglip-visual/model.onnx", "face-detection/face_detection_yunet_2023mar.onnx",
         "face-recognition/face_recognition_sface_2021dec.onnx")


def intra_threads():
    n = len(os.sched_getaffinity(0))
    return 1 if n < 3 else n - 1


def session(path):
    options = ort.SessionOptions()
    options.intra_op_num_threads = intra_threads()
    return ort.InferenceSession(path, options, providers=["CPUExecutionProvider"])


def image_tensor(img):
    x = np.asarray(img.resize((224, 224), Image.BICUBIC), dtype=np.float32)
    return np.ascontiguousarray(((x / 255.0 - 0.5) / 0.5).transpose(2, 0, 1)[None])


def letterbox(img):
    scale = min(SIDE / img.width, SIDE / img.height)
    w, h = round(img.width * scale), round(img.height * scale)
    px, py = round((SIDE - w) / 2), round((SIDE - h) / 2)
    canvas = np.zeros((SIDE, SIDE, 3), np.float32)
    canvas[py:py + h, px:px + w] = np.asarray(img.resize((w, h), Image.BILINEAR), np.float32)
    return np.ascontiguousarray(canvas[:, :, ::-1].transpose(2, 0, 1)[None]), scale, px, py


def decode_faces(names, outputs, scale, px, py, threshold=0.5, nms=0.3):
    out = dict(zip(names, outputs))
    boxes, scores = [], []
    for t in STRIDES:
        n = SIDE // t
        score = np.sqrt(np.clip(out["cls_%d" % t].reshape(-1), 0, 1) *
                        np.clip(out["obj_%d" % t].reshape(-1), 0, 1))
        keep = np.nonzero(score >= threshold)[0]
        if keep.size == 0:
            continue
        b = out["bbox_%d" % t].reshape(-1, 4)[keep]
        r, c = keep // n, keep % n
        cx, cy = (c + b[:, 0]) * t, (r + b[:, 1]) * t
        w, h = np.exp(b[:, 2]) * t, np.exp(b[:, 3]) * t
        boxes.append(np.stack([(cx - w / 2 - px) / scale, (cy - h / 2 - py) / scale,
                               w / scale, h / scale], 1))
        scores.append(score[keep])
    if not boxes:
        return []
    boxes, scores = np.concatenate(boxes), np.concatenate(scores)
    kept = []
    for i in np.argsort(-scores):
        x, y, w, h = boxes[i]
        ok = True
        for j in kept:
            X, Y, W, H = boxes[j]
            iw = max(0.0, min(x + w, X + W) - max(x, X))
            ih = max(0.0, min(y + h, Y + H) - max(y, Y))
            inter = iw * ih
            if inter / (w * h + W * H - inter) > nms:
                ok = False
                break
        if ok:
            kept.append(i)
    return [boxes[i] for i in kept]


def face_tensor(img, box):
    x, y, w, h = (float(v) for v in box)
    x0, y0 = min(max(x, 0.0), img.width - 1.0), min(max(y, 0.0), img.height - 1.0)
    x1, y1 = min(max(x + w, x0 + 1), float(img.width)), min(max(y + h, y0 + 1), float(img.height))
    crop = img.resize((112, 112), Image.BILINEAR, box=(x0, y0, x1, y1))
    return np.ascontiguousarray(np.asarray(crop, np.float32)[:, :, ::-1].transpose(2, 0, 1)[None])


def main():
    models, tag_file, photos = sys.argv[1], sys.argv[2], sys.argv[3:]
    start = time.perf_counter()
    with ThreadPoolExecutor(3) as pool:
        image, detector, embedder = pool.map(session, [os.path.join(models, f) for f in FILES])
    tags = np.fromfile(tag_file, dtype="<f4").reshape(-1, 768)
    locks = [threading.Lock() for _ in range(3)]
    detector_names = [o.name for o in detector.get_outputs()]

    def analyse(path):
        img = Image.open(path)
        img.draft("RGB", (512, 512))
        img = img.convert("RGB")
        pixels = image_tensor(img)
        boxed, scale, px, py = letterbox(img)
        with locks[0]:
            embedding = image.run(None, {"pixel_values": pixels})[1][0]
        embedding = embedding / np.linalg.norm(embedding)
        scores = tags @ embedding
        best = np.argsort(-scores)[:30]
        _ = [(int(k), float(scores[k])) for k in best if scores[k] >= 0.05]
        with locks[1]:
            outputs = detector.run(detector_names, {"input": boxed})
        faces = decode_faces(detector_names, outputs, scale, px, py)
        with locks[2]:
            for box in faces:
                embedder.run(None, {"data": face_tensor(img, box)})
        return len(faces)

    with ThreadPoolExecutor(3) as pool:
        faces = sum(pool.map(analyse, photos))
    seconds = time.perf_counter() - start
    print(json.dumps({"seconds": seconds, "photos": len(photos), "faces": faces,
                      "threads": intra_threads(), "onnxruntime": ort.__version__}))


main()
