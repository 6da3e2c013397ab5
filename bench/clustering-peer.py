"""scikit-learn's DBSCAN over the faces that bench/clustering.mjs clusters: eps 0.3 under the
cosine metric, min_samples 3 (a core point counts itself, so two neighbours besides it), brute
force, one job and one BLAS thread. Prints one JSON line: the fit's seconds and the labels.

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
    # The stored 32-bit values, computed in double precision as clusterFaces does.
    vectors = np.fromfile(path, dtype="<f4").reshape(-1, dimension).astype(np.float64)
    with threadpool_limits(limits=1):
        start = time.perf_counter()
        labels = DBSCAN(eps=0.3, min_samples=3, metric="cosine", algorithm="brute",
                        n_jobs=1).fit(vectors).labels_
        seconds = time.perf_counter() - start
    print(json.dumps({"seconds": seconds, "labels": labels.tolist()}))


main()
