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

// The dot product of n bytes with n values within +-127 (the codes of two quantised vectors):
// exact, whatever the order of the sum.
int32_t korvo_vec_dot_codes(const int8_t* a, const int16_t* b, size_t n);

// Codes v as whole numbers within +-127 of *scale (its largest magnitude over 127) into codes8
// or codes16 (either may be NULL), with its norm, the coded vector's norm and the norm of the
// difference, summed in double precision. 0 when its sum of squares is not within [1e-20, 1e20]
// (or not a number): a value not finite, or a norm far from 1.
int korvo_vec_quantise(const float* v, size_t n, int8_t* codes8, int16_t* codes16, float* scale,
                       double* norm, double* coded, double* error);

// The k nearest of the n rows whose bit is set in `candidates` (bit i of byte i / 8), nearest
// first; of equal distances the later row first. Their indexes go to out, their number to
// *k_used. 0 (nothing written) when a candidate's distance is NaN: the caller's own scan orders
// those.
int korvo_vec_top_k(const float* distances, int32_t n, const uint8_t* candidates, int32_t* out,
                    int32_t k, int32_t* k_used);

#ifdef __cplusplus
}
#endif
