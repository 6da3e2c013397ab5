// The vector extension's k-nearest kernels (see vec_kernels.h). The scalar sums run in the
// extension's own order; the AVX2+FMA ones are chosen at run time when the CPU has both.
#include "db/vec_kernels.h"

#include <math.h>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
// Without this macro none of the vector code below exists: korvo_vec_cosine answers 0 and the
// other kernels run their plain loops.
#define KORVO_VEC_DISPATCH 1
// The same three sums as the extension's scalar loop, eight lanes at a time (16 values per
// step).
__attribute__((target("avx2,fma"))) static float cosine_float_avx2(const float* a, const float* b,
                                                                   size_t qty) {
  __m256 dot0 = _mm256_setzero_ps(), dot1 = _mm256_setzero_ps();
  __m256 am0 = _mm256_setzero_ps(), am1 = _mm256_setzero_ps();
  __m256 bm0 = _mm256_setzero_ps(), bm1 = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 16 <= qty; i += 16) {
    __m256 a0 = _mm256_loadu_ps(a + i), a1 = _mm256_loadu_ps(a + i + 8);
    __m256 b0 = _mm256_loadu_ps(b + i), b1 = _mm256_loadu_ps(b + i + 8);
    dot0 = _mm256_fmadd_ps(a0, b0, dot0);
    dot1 = _mm256_fmadd_ps(a1, b1, dot1);
    am0 = _mm256_fmadd_ps(a0, a0, am0);
    am1 = _mm256_fmadd_ps(a1, a1, am1);
    bm0 = _mm256_fmadd_ps(b0, b0, bm0);
    bm1 = _mm256_fmadd_ps(b1, b1, bm1);
  }
  float lanes[8];
  float dot = 0, aMag = 0, bMag = 0;
  _mm256_storeu_ps(lanes, _mm256_add_ps(dot0, dot1));
  // Float addition depends on its order, so the norm and pair functions fold their accumulators in
  // this same way: the two halves added, then lanes 0 to 7. Change all three together, or a row
  // could get another distance alone than in a pair.
  for (int l = 0; l < 8; l++) dot += lanes[l];
  _mm256_storeu_ps(lanes, _mm256_add_ps(am0, am1));
  for (int l = 0; l < 8; l++) aMag += lanes[l];
  _mm256_storeu_ps(lanes, _mm256_add_ps(bm0, bm1));
  for (int l = 0; l < 8; l++) bMag += lanes[l];
  for (; i < qty; i++) {
    dot += a[i] * b[i];
    aMag += a[i] * a[i];
    bMag += b[i] * b[i];
  }
  // In C sqrt works in double, so the result is rounded to float once, on return. An all-zero
  // vector gives 0 / 0, a NaN, which the scan's keep drops.
  return 1 - (dot / (sqrt(aMag) * sqrt(bMag)));
}

// The query's sum of squares as cosine_float_avx2 sums it, for a scan that compares one query
// with many rows.
__attribute__((target("avx2,fma"))) static float cosine_float_avx2_norm_sq(const float* b,
                                                                           size_t qty) {
  __m256 bm0 = _mm256_setzero_ps(), bm1 = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 16 <= qty; i += 16) {
    __m256 b0 = _mm256_loadu_ps(b + i), b1 = _mm256_loadu_ps(b + i + 8);
    bm0 = _mm256_fmadd_ps(b0, b0, bm0);
    bm1 = _mm256_fmadd_ps(b1, b1, bm1);
  }
  float lanes[8];
  float bMag = 0;
  _mm256_storeu_ps(lanes, _mm256_add_ps(bm0, bm1));
  for (int l = 0; l < 8; l++) bMag += lanes[l];
  for (; i < qty; i++) {
    bMag += b[i] * b[i];
  }
  return bMag;
}

// cosine_float_avx2 of two rows x and y against b, whose sum of squares is given: each row's
// sums are the same, in the same order, but the two rows' steps interleave, so the loop is no
// longer held up by the latency of each accumulator's previous step.
__attribute__((target("avx2,fma"))) static void cosine_float_avx2_pair(const float* x,
                                                                       const float* y,
                                                                       const float* b, size_t qty,
                                                                       float bMag, float* out_x,
                                                                       float* out_y) {
  // Eight accumulators and the six values loaded per step make 14 of the 16 vector registers AVX2
  // has; a third row would need six more and spill to memory.
  __m256 xd0 = _mm256_setzero_ps(), xd1 = _mm256_setzero_ps();
  __m256 xm0 = _mm256_setzero_ps(), xm1 = _mm256_setzero_ps();
  __m256 yd0 = _mm256_setzero_ps(), yd1 = _mm256_setzero_ps();
  __m256 ym0 = _mm256_setzero_ps(), ym1 = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 16 <= qty; i += 16) {
    __m256 b0 = _mm256_loadu_ps(b + i), b1 = _mm256_loadu_ps(b + i + 8);
    __m256 x0 = _mm256_loadu_ps(x + i), x1 = _mm256_loadu_ps(x + i + 8);
    __m256 y0 = _mm256_loadu_ps(y + i), y1 = _mm256_loadu_ps(y + i + 8);
    xd0 = _mm256_fmadd_ps(x0, b0, xd0);
    xd1 = _mm256_fmadd_ps(x1, b1, xd1);
    xm0 = _mm256_fmadd_ps(x0, x0, xm0);
    xm1 = _mm256_fmadd_ps(x1, x1, xm1);
    yd0 = _mm256_fmadd_ps(y0, b0, yd0);
    yd1 = _mm256_fmadd_ps(y1, b1, yd1);
    ym0 = _mm256_fmadd_ps(y0, y0, ym0);
    ym1 = _mm256_fmadd_ps(y1, y1, ym1);
  }
  float lanes[8];
  float xDot = 0, xMag = 0, yDot = 0, yMag = 0;
  _mm256_storeu_ps(lanes, _mm256_add_ps(xd0, xd1));
  for (int l = 0; l < 8; l++) xDot += lanes[l];
  _mm256_storeu_ps(lanes, _mm256_add_ps(xm0, xm1));
  for (int l = 0; l < 8; l++) xMag += lanes[l];
  _mm256_storeu_ps(lanes, _mm256_add_ps(yd0, yd1));
  for (int l = 0; l < 8; l++) yDot += lanes[l];
  _mm256_storeu_ps(lanes, _mm256_add_ps(ym0, ym1));
  for (int l = 0; l < 8; l++) yMag += lanes[l];
  for (; i < qty; i++) {
    xDot += x[i] * b[i];
    xMag += x[i] * x[i];
    yDot += y[i] * b[i];
    yMag += y[i] * y[i];
  }
  *out_x = 1 - (xDot / (sqrt(xMag) * sqrt(bMag)));
  *out_y = 1 - (yDot / (sqrt(yMag) * sqrt(bMag)));
}

// Codes values [from, n) one by one at scale s, adding the squares of their coded values and
// of their errors to the sums.
static void quantise_values(const float* v, size_t from, size_t n, float s, int8_t* codes8,
                            int16_t* codes16, double* coded_sum, double* error_sum) {
  // The reciprocal is multiplied in, as in quantise_avx2's loop, so a value is coded alike in the
  // loop and in the tail. With s = 1, 2.5 becomes 2 (ties go to the even number under the default
  // rounding) and -3.6 becomes -4.
  const float inverse = 1 / s;
  for (size_t i = from; i < n; i++) {
    long c = lrintf(v[i] * inverse);
    c = c > 127 ? 127 : c < -127 ? -127 : c;
    if (codes8) codes8[i] = (int8_t)c;
    if (codes16) codes16[i] = (int16_t)c;
    // A float times a code of at most seven bits is exact in double, so x is precisely the value
    // the code stands for.
    const double x = (double)s * (double)c;
    *coded_sum += x * x;
    *error_sum += ((double)v[i] - x) * ((double)v[i] - x);
  }
}

// korvo_vec_dot_codes sixteen products at a time, summed as 32-bit integers.
__attribute__((target("avx2"))) static int32_t dot_codes_avx2(const int8_t* a, const int16_t* b,
                                                              size_t n) {
  __m256i acc0 = _mm256_setzero_si256(), acc1 = _mm256_setzero_si256();
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    // The multiply works on 16-bit values, so the row's bytes are widened; the other side is
    // stored that way already. Each madd adds two neighbouring products, at most 2 * 127 * 127 =
    // 32,258, into a 32-bit lane.
    __m256i a0 = _mm256_cvtepi8_epi16(_mm_loadu_si128((const __m128i*)(a + i)));
    __m256i a1 = _mm256_cvtepi8_epi16(_mm_loadu_si128((const __m128i*)(a + i + 16)));
    acc0 =
        _mm256_add_epi32(acc0, _mm256_madd_epi16(a0, _mm256_loadu_si256((const __m256i*)(b + i))));
    acc1 = _mm256_add_epi32(
        acc1, _mm256_madd_epi16(a1, _mm256_loadu_si256((const __m256i*)(b + i + 16))));
  }
  int32_t lanes[8];
  _mm256_storeu_si256((__m256i*)lanes, _mm256_add_epi32(acc0, acc1));
  int32_t sum = 0;
  for (int l = 0; l < 8; l++) sum += lanes[l];
  for (; i < n; i++) sum += a[i] * b[i];
  return sum;
}

// korvo_vec_dot_codes thirty-two products at a time, each pair summed into a 32-bit lane by one
// instruction: a third of the AVX2 loop's instructions, which on a machine just woken from idle
// run at a fraction of their usual speed.
__attribute__((target("avx512f,avx512bw,avx512vnni"))) static int32_t dot_codes_vnni(
    const int8_t* a, const int16_t* b, size_t n) {
  __m512i acc0 = _mm512_setzero_si512(), acc1 = _mm512_setzero_si512();
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    __m512i a0 = _mm512_cvtepi8_epi16(_mm256_loadu_si256((const __m256i*)(a + i)));
    __m512i a1 = _mm512_cvtepi8_epi16(_mm256_loadu_si256((const __m256i*)(a + i + 32)));
    acc0 = _mm512_dpwssd_epi32(acc0, a0, _mm512_loadu_si512(b + i));
    acc1 = _mm512_dpwssd_epi32(acc1, a1, _mm512_loadu_si512(b + i + 32));
  }
  int32_t sum = _mm512_reduce_add_epi32(_mm512_add_epi32(acc0, acc1));
  for (; i < n; i++) sum += a[i] * b[i];
  return sum;
}

__attribute__((target("avx2,fma"))) static double sum_pd(__m256d v) {
  double lanes[4];
  _mm256_storeu_pd(lanes, v);
  return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
}

// korvo_vec_quantise eight values at a time; the tail one by one.
__attribute__((target("avx2,fma"))) static int quantise_avx2(const float* v, size_t n,
                                                             int8_t* codes8, int16_t* codes16,
                                                             float* scale, double* norm,
                                                             double* coded, double* error) {
  const __m256 sign = _mm256_set1_ps(-0.0f);
  __m256 largest = _mm256_setzero_ps();
  __m256d sum0 = _mm256_setzero_pd(), sum1 = _mm256_setzero_pd();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 x = _mm256_loadu_ps(v + i);
    // A NaN can drop out of this maximum, since the instruction returns its second operand when
    // either is NaN. It stays in the sums, though, and the range test after the first pass catches
    // it.
    largest = _mm256_max_ps(largest, _mm256_andnot_ps(sign, x));
    __m256d lo = _mm256_cvtps_pd(_mm256_castps256_ps128(x));
    __m256d hi = _mm256_cvtps_pd(_mm256_extractf128_ps(x, 1));
    sum0 = _mm256_fmadd_pd(lo, lo, sum0);
    sum1 = _mm256_fmadd_pd(hi, hi, sum1);
  }
  float lanes[8];
  _mm256_storeu_ps(lanes, largest);
  float big = 0;
  for (int l = 0; l < 8; l++) big = lanes[l] > big ? lanes[l] : big;
  double sum = sum_pd(_mm256_add_pd(sum0, sum1));
  for (; i < n; i++) {
    sum += (double)v[i] * v[i];
    big = fabsf(v[i]) > big ? fabsf(v[i]) : big;
  }
  // Written as a negation so that a NaN sum, which fails both comparisons, is turned away too. An
  // all-zero vector also stops here; it would give a scale of 0 and an infinite reciprocal. No
  // output has been written yet.
  if (!(sum >= 1e-20 && sum <= 1e20)) return 0;
  // The largest magnitude gets code 127. With big = 0.254 the scale is about 0.002: 0.1 is coded
  // as 50, and -0.0331 as -17, which stands for -0.034 and leaves an error of 0.0009.
  const float s = big / 127;
  const float inverse = 1 / s;
  const __m256 inv = _mm256_set1_ps(inverse);
  const __m256d sd = _mm256_set1_pd(s);
  const __m256i top = _mm256_set1_epi32(127), bottom = _mm256_set1_epi32(-127);
  __m256d c0 = _mm256_setzero_pd(), c1 = _mm256_setzero_pd();
  __m256d e0 = _mm256_setzero_pd(), e1 = _mm256_setzero_pd();
  for (i = 0; i + 8 <= n; i += 8) {
    __m256 x = _mm256_loadu_ps(v + i);
    __m256i c = _mm256_cvtps_epi32(_mm256_mul_ps(x, inv));
    c = _mm256_max_epi32(_mm256_min_epi32(c, top), bottom);
    // The halves are packed low then high, which keeps the eight codes in order; a 256-bit pack
    // would work within each half and leave them out of order. After the clamp above, neither pack
    // saturates.
    const __m128i c16 = _mm_packs_epi32(_mm256_castsi256_si128(c), _mm256_extracti128_si256(c, 1));
    if (codes8) _mm_storel_epi64((__m128i*)(codes8 + i), _mm_packs_epi16(c16, c16));
    if (codes16) _mm_storeu_si128((__m128i*)(codes16 + i), c16);
    __m256d qlo = _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(c)), sd);
    __m256d qhi = _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(c, 1)), sd);
    __m256d dlo = _mm256_sub_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(x)), qlo);
    __m256d dhi = _mm256_sub_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(x, 1)), qhi);
    c0 = _mm256_fmadd_pd(qlo, qlo, c0);
    c1 = _mm256_fmadd_pd(qhi, qhi, c1);
    e0 = _mm256_fmadd_pd(dlo, dlo, e0);
    e1 = _mm256_fmadd_pd(dhi, dhi, e1);
  }
  double coded_sum = sum_pd(_mm256_add_pd(c0, c1)), error_sum = sum_pd(_mm256_add_pd(e0, e1));
  quantise_values(v, i, n, s, codes8, codes16, &coded_sum, &error_sum);
  *scale = s;
  *norm = sqrt(sum);
  *coded = sqrt(coded_sum);
  *error = sqrt(error_sum);
  return 1;
}

// The vector instructions the kernels may use, found once: 0 until first asked (any thread may
// ask: each finds the same answer).
enum { CPU_KNOWN = 1, CPU_AVX2_FMA = 2, CPU_AVX512_VNNI = 4 };
static int cpu_features_found = 0;

// Two threads may both probe and store: they compute the same bits, and no other data depends on
// seeing the store, so relaxed order is enough. CPU_KNOWN keeps the result nonzero on a CPU with
// neither extension, so the probing is not repeated on every call.
static int cpu_features(void) {
  int found = __atomic_load_n(&cpu_features_found, __ATOMIC_RELAXED);
  if (!found) {
    __builtin_cpu_init();
    found = CPU_KNOWN;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) found |= CPU_AVX2_FMA;
    // AVX-512 with its byte, word and dot-product instructions.
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vnni"))
      found |= CPU_AVX512_VNNI;
    __atomic_store_n(&cpu_features_found, found, __ATOMIC_RELAXED);
  }
  return found;
}

static int cosine_avx2(void) {
  return (cpu_features() & CPU_AVX2_FMA) != 0;
}

static int codes_vnni(void) {
  return (cpu_features() & CPU_AVX512_VNNI) != 0;
}
#endif

int korvo_vec_cosine(const float* a, const float* b, size_t qty, float* out) {
#ifdef KORVO_VEC_DISPATCH
  if (cosine_avx2()) {
    *out = cosine_float_avx2(a, b, qty);
    return 1;
  }
#else
  (void)a;
  (void)b;
  (void)qty;
  (void)out;
#endif
  return 0;
}

// This sum must be made the way korvo_vec_cosine_pair makes its own. Both functions ask
// cosine_avx2, whose answer does not change during the process, so a norm from the vector path
// never meets the other's plain loop.
float korvo_vec_cosine_norm_sq(const float* b, size_t qty) {
#ifdef KORVO_VEC_DISPATCH
  if (cosine_avx2()) return cosine_float_avx2_norm_sq(b, qty);
#endif
  float bMag = 0;
  for (size_t i = 0; i < qty; i++) bMag += b[i] * b[i];
  return bMag;
}

void korvo_vec_cosine_pair(const float* x, const float* y, const float* b, size_t qty, float bMag,
                           float* out_x, float* out_y) {
#ifdef KORVO_VEC_DISPATCH
  if (cosine_avx2()) {
    cosine_float_avx2_pair(x, y, b, qty, bMag, out_x, out_y);
    return;
  }
#endif
  float xDot = 0, xMag = 0, yDot = 0, yMag = 0;
  for (size_t i = 0; i < qty; i++) {
    xDot += x[i] * b[i];
    xMag += x[i] * x[i];
    yDot += y[i] * b[i];
    yMag += y[i] * y[i];
  }
  *out_x = 1 - (xDot / (sqrt(xMag) * sqrt(bMag)));
  *out_y = 1 - (yDot / (sqrt(yMag) * sqrt(bMag)));
}

// With codes within +-127 a product is at most 127 * 127 = 16,129 in magnitude, so a 32-bit sum
// holds up to 133,144 of them; a longer vector could overflow it. The three versions give the same
// integer, and the choice between them changes only the speed.
int32_t korvo_vec_dot_codes(const int8_t* a, const int16_t* b, size_t n) {
#ifdef KORVO_VEC_DISPATCH
  if (codes_vnni()) return dot_codes_vnni(a, b, n);
  if (cosine_avx2()) return dot_codes_avx2(a, b, n);
#endif
  int32_t sum = 0;
  for (size_t i = 0; i < n; i++) sum += a[i] * b[i];
  return sum;
}

// The scan has rows coded into codes8 and its query into codes16, the two sides
// korvo_vec_dot_codes takes. On a 0 the outputs are untouched, so the caller sets its own marker,
// as code_row does with a NaN scale.
int korvo_vec_quantise(const float* v, size_t n, int8_t* codes8, int16_t* codes16, float* scale,
                       double* norm, double* coded, double* error) {
#ifdef KORVO_VEC_DISPATCH
  if (cosine_avx2()) return quantise_avx2(v, n, codes8, codes16, scale, norm, coded, error);
#endif
  double sum = 0;
  float big = 0;
  for (size_t i = 0; i < n; i++) {
    sum += (double)v[i] * v[i];
    big = fabsf(v[i]) > big ? fabsf(v[i]) : big;
  }
  if (!(sum >= 1e-20 && sum <= 1e20)) return 0;
  const float s = big / 127;
  double coded_sum = 0, error_sum = 0;
  quantise_values(v, 0, n, s, codes8, codes16, &coded_sum, &error_sum);
  *scale = s;
  *norm = sqrt(sum);
  *coded = sqrt(coded_sum);
  *error = sqrt(error_sum);
  return 1;
}

static int candidate(const uint8_t* bitmap, int32_t i) {
  return (bitmap[i / 8] >> (i % 8)) & 1;
}

// Orders candidate a before b as the repeated scan of min_idx does: smaller distance first,
// of equal distances the larger index first.
static int min_idx_before(const float* distances, int32_t a, int32_t b) {
  // Indexes differ, so of two candidates one always comes first: distances 0.2, 0.1, 0.2 give the
  // order 1, 2, 0. A NaN compares false both ways and would break this, which is why
  // korvo_vec_top_k refuses it.
  return distances[a] < distances[b] || (distances[a] == distances[b] && a > b);
}

// Both subtrees below `at` must already be heaps. The entry there is swapped with whichever child
// comes later in the order until neither child comes after it.
static void min_idx_sift_down(const float* distances, int32_t* heap, int32_t size, int32_t at) {
  // A heap whose root is the candidate that comes last.
  for (;;) {
    int32_t l = 2 * at + 1, r = l + 1, last = at;
    if (l < size && min_idx_before(distances, heap[last], heap[l])) last = l;
    if (r < size && min_idx_before(distances, heap[last], heap[r])) last = r;
    if (last == at) return;
    int32_t t = heap[at];
    heap[at] = heap[last];
    heap[last] = t;
    at = last;
  }
}

// The k first candidates in that order, kept in a heap of k, then sorted.
static void top_k_heap(const float* distances, int32_t n, const uint8_t* candidates, int32_t* out,
                       int32_t k, int32_t* k_used) {
  int32_t size = 0;
  for (int32_t i = 0; i < n; i++) {
    if (!candidate(candidates, i)) continue;
    if (size < k) {
      out[size++] = i;
      // The first k candidates are only appended; the heap is built once, from the last parent (k
      // / 2 - 1) back to the root. For k = 5 that is positions 1 and 0.
      if (size == k) {
        for (int32_t j = k / 2 - 1; j >= 0; j--) min_idx_sift_down(distances, out, k, j);
      }
    } else if (min_idx_before(distances, i, out[0])) {
      // The root is the worst of the k kept, so one comparison with it turns a row away, and a
      // better row takes its place.
      out[0] = i;
      min_idx_sift_down(distances, out, k, 0);
    }
  }
  if (size < k) {
    for (int32_t j = size / 2 - 1; j >= 0; j--) min_idx_sift_down(distances, out, size, j);
  }
  *k_used = size;
  // Heap sort: the root, last in the order, goes to the end and the heap shrinks by one, leaving
  // the nearest first. With distances 0.4, 0.1, 0.3, 0.2 and k = 2, `out` goes from 0, 1 to 2, 1
  // to 3, 1, and this loop turns it into 1, 3.
  for (int32_t end = size - 1; end > 0; end--) {
    int32_t t = out[0];
    out[0] = out[end];
    out[end] = t;
    min_idx_sift_down(distances, out, end, 0);
  }
}

int korvo_vec_top_k(const float* distances, int32_t n, const uint8_t* candidates, int32_t* out,
                    int32_t k, int32_t* k_used) {
  // Checked before anything is written, so a caller that gets 0 can start over with its own scan.
  // A NaN at a row that is not a candidate is ignored.
  for (int32_t i = 0; i < n; i++)
    if (candidate(candidates, i) && isnan(distances[i])) return 0;
  top_k_heap(distances, n, candidates, out, k, k_used);
  return 1;
}
