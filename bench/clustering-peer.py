"""scikit-learn's DBSCAN over the faces that bench/clustering.mjs clusters: eps 0.3 under the
cosine metric, min_samples 3 (a core point counts itself, so two neighbours besides it), brute
force, one job and one BLAS thread, over the vectors as they are stored (32-bit floats). Prints
one JSON line: the fit's wall and CPU seconds and the labels.

    python bench/clustering-peer.py <float32 file> <dimension>
"""
import json
import os
import sys
import time

os.environ.setdefault("OMP_NUM_THREADS", "1")
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("MKL_NUM_THREADS", "1")

import numpy as np  # noqa: E402
from sklearn.cluster import DBSCAN  # noqa: E402
from threadpoolctl import threadpool_limits  # noqa: E402


def main():
    path, dimension = sys.argv[1], int(sys.argv[2])
    # The stored 32-bit values: the library on the data as stored, its distances in blocked
    # 32-bit matrix products.
    vectors = np.fromfile(path, dtype="<f4").reshape(-1, dimension)
    with threadpool_limits(limits=1):
        start = time.perf_counter()
        cpu = time.process_time()
        labels = DBSCAN(eps=0.3, min_samples=3, metric="cosine", algorithm="brute",
                        n_jobs=1).fit(vectors).labels_
        seconds = time.perf_counter() - start
        cpu = time.process_time() - cpu
    print(json.dumps({"seconds": seconds, "cpu": cpu, "labels": labels.tolist()}))


main()
