// The vector extension's k-nearest kernels: the cosine distance of float vectors, alone (which
// the extension calls through its patch), for a whole query and two rows at a time, and the
// per-chunk selection of the k nearest rows (both for the scan, db/vec_scan.c). Each gives the
// extension's own answers.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// 1 - a.b / (|a| |b|) into *out through the CPU's vector instructions, and 1; 0 (nothing
// written) on a CPU without them, where the extension's own loop runs.
int korvo_vec_cosine(const float* a, const float* b, size_t qty, float* out);

// The query's sum of squares, as the cosine distance sums it.
float korvo_vec_cosine_norm_sq(const float* b, size_t qty);

// The cosine distances of rows x and y to b, whose sum of squares is given: the same results as
// one at a time, the two computed together.
void korvo_vec_cosine_pair(const float* x, const float* y, const float* b, size_t qty, float bMag,
                           float* out_x, float* out_y);

// The k nearest of the n rows whose bit is set in `candidates` (bit i of byte i / 8), nearest
// first; of equal distances the later row first. Their indexes go to out, their number to
// *k_used. 0 (nothing written) when a candidate's distance is NaN: the caller's own scan orders
// those.
int korvo_vec_top_k(const float* distances, int32_t n, const uint8_t* candidates, int32_t* out,
                    int32_t k, int32_t* k_used);

#ifdef __cplusplus
}
#endif
