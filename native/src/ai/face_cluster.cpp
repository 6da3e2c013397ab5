#include "ai/face_cluster.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <list>
#include <mutex>
#include <numeric>

namespace korvo::ai {
namespace {

// How a vector takes part in a distance.
enum class Kind : uint8_t {
  Regular,  // finite, not zero: its distances are screened on the unit vectors
  Zero,     // every component 0: at distance 1 from everything
  Odd,      // a component is not finite: every distance is computed the exact way
};

constexpr size_t kLanes = 8;

// Four dot products of `a` with b[0..3], `stride` floats each (a multiple of 8).
__attribute__((target("avx2,fma"))) void dot4_avx2(const float* a, const float* const b[4],
                                                   size_t stride, float out[4]) {
  __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
  __m256 s2 = _mm256_setzero_ps(), s3 = _mm256_setzero_ps();
  for (size_t k = 0; k < stride; k += kLanes) {
    const __m256 x = _mm256_loadu_ps(a + k);
    s0 = _mm256_fmadd_ps(x, _mm256_loadu_ps(b[0] + k), s0);
    s1 = _mm256_fmadd_ps(x, _mm256_loadu_ps(b[1] + k), s1);
    s2 = _mm256_fmadd_ps(x, _mm256_loadu_ps(b[2] + k), s2);
    s3 = _mm256_fmadd_ps(x, _mm256_loadu_ps(b[3] + k), s3);
  }
  // Horizontal sums of the four at once.
  const __m256 t01 = _mm256_hadd_ps(s0, s1);
  const __m256 t23 = _mm256_hadd_ps(s2, s3);
  const __m256 t = _mm256_hadd_ps(t01, t23);
  const __m128 sum = _mm_add_ps(_mm256_castps256_ps128(t), _mm256_extractf128_ps(t, 1));
  _mm_storeu_ps(out, sum);
}

void dot4_plain(const float* a, const float* const b[4], size_t stride, float out[4]) {
  for (int m = 0; m < 4; ++m) {
    float s = 0;
    for (size_t k = 0; k < stride; ++k) s += a[k] * b[m][k];
    out[m] = s;
  }
}

using Dot4 = void (*)(const float*, const float* const[4], size_t, float[4]);

Dot4 pick_dot4() {
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? dot4_avx2 : dot4_plain;
}

class Space {
 public:
  Space(std::span<const float> values, size_t dimension, double epsilon)
      : raw_(values), dim_(dimension), eps_(epsilon), dot4_(pick_dot4()) {
    n_ = dimension == 0 ? 0 : values.size() / dimension;
    stride_ = (dimension + kLanes - 1) / kLanes * kLanes;
    // The unit vectors' float sums stray from the exact cosine by far less than this; a
    // distance this close to epsilon is decided by the exact sum.
    margin_ = std::ldexp(1.0, -13) * double(std::max<size_t>(1, (dimension + 127) / 128));
    squares_.resize(n_);
    kinds_.resize(n_);
    unit_.assign(n_ * stride_, 0.0f);
    for (size_t i = 0; i < n_; ++i) {
      const float* v = vec(i);
      double s = 0;
      bool finite = true;
      for (size_t k = 0; k < dim_; ++k) {
        s += double(v[k]) * double(v[k]);
        finite = finite && std::isfinite(v[k]);
      }
      squares_[i] = s;
      kinds_[i] = !finite ? Kind::Odd : s == 0 ? Kind::Zero : Kind::Regular;
      if (kinds_[i] != Kind::Regular) continue;
      const double norm = std::sqrt(s);
      float* u = &unit_[i * stride_];
      for (size_t k = 0; k < dim_; ++k) u[k] = float(double(v[k]) / norm);
    }
  }

  size_t size() const { return n_; }

  // The front end's distance, bit for bit: double products summed in order.
  double exact_distance(size_t i, size_t j) const {
    if (squares_[i] == 0 || squares_[j] == 0) return 1;
    const float* a = vec(i);
    const float* b = vec(j);
    double dot = 0;
    for (size_t k = 0; k < dim_; ++k) dot += double(a[k]) * double(b[k]);
    return 1 - dot / (std::sqrt(squares_[i]) * std::sqrt(squares_[j]));
  }

  // Whether i and each of js[0..count) (count at most 4) are within epsilon.
  void within(size_t i, const size_t* js, int count, bool out[4]) const {
    const float* b[4];
    for (int m = 0; m < 4; ++m) b[m] = &unit_[js[m < count ? m : 0] * stride_];
    float dots[4];
    dot4_(&unit_[i * stride_], b, stride_, dots);
    for (int m = 0; m < count; ++m) out[m] = decide(i, js[m], dots[m]);
  }

 private:
  const float* vec(size_t i) const { return raw_.data() + i * dim_; }

  bool decide(size_t i, size_t j, float dot) const {
    const Kind a = kinds_[i], b = kinds_[j];
    if (a == Kind::Zero || b == Kind::Zero) return 1 <= eps_;
    if (a == Kind::Regular && b == Kind::Regular) {
      const double d = 1 - double(dot);
      if (d < eps_ - margin_) return true;
      if (d > eps_ + margin_) return false;
    }
    return exact_distance(i, j) <= eps_;
  }

  std::span<const float> raw_;
  size_t dim_, n_ = 0, stride_ = 0;
  double eps_, margin_ = 0;
  Dot4 dot4_;
  std::vector<double> squares_;
  std::vector<Kind> kinds_;
  std::vector<float> unit_;
};

// Runs `fn(j, within)` for the candidates that `take(j)` admits among `order`, four at a time;
// `fn` returns false to stop.
template <class Take, class Fn>
void scan(const Space& space, size_t i, const std::vector<size_t>& order, size_t from, Take take,
          Fn fn) {
  size_t batch[4];
  int count = 0;
  bool hit[4];
  auto flush = [&]() -> bool {
    space.within(i, batch, count, hit);
    const int n = count;
    count = 0;
    for (int m = 0; m < n; ++m)
      if (!fn(batch[m], hit[m])) return false;
    return true;
  };
  for (size_t p = from; p < order.size(); ++p) {
    const size_t j = order[p];
    if (!take(j)) continue;
    batch[count++] = j;
    if (count == 4 && !flush()) return;
  }
  if (count > 0) flush();
}

struct Sets {
  std::vector<uint32_t> parent;
  explicit Sets(size_t n) : parent(n) { std::iota(parent.begin(), parent.end(), 0u); }
  uint32_t find(uint32_t x) {
    while (parent[x] != x) x = parent[x] = parent[parent[x]];
    return x;
  }
  void join(uint32_t a, uint32_t b) {
    a = find(a);
    b = find(b);
    if (a != b) parent[std::max(a, b)] = std::min(a, b);
  }
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The walk's outcome without its n^2 neighbour lists: the clusters are the groups of core faces
// joined through core faces within epsilon, numbered by their lowest core face; a face that is
// not core takes the lowest-numbered cluster with a core face within epsilon, else noise.
std::vector<int32_t> density_labels(std::span<const float> values, size_t dimension, double epsilon,
                                    uint64_t min_points) {
  const Space space(values, dimension, epsilon);
  const size_t n = space.size();
  std::vector<size_t> all(n);
  std::iota(all.begin(), all.end(), size_t(0));

  // Core faces: counting stops once a face has enough neighbours.
  std::vector<uint8_t> core(n, 0);
  for (size_t i = 0; i < n; ++i) {
    uint64_t found = 0;
    if (found < min_points)
      scan(
          space, i, all, 0, [i](size_t j) { return j != i; },
          [&](size_t, bool hit) { return !(hit && ++found >= min_points); });
    core[i] = found >= min_points;
  }

  std::vector<size_t> cores;
  for (size_t i = 0; i < n; ++i)
    if (core[i]) cores.push_back(i);
  Sets sets(n);
  for (size_t p = 0; p < cores.size(); ++p) {
    const size_t i = cores[p];
    scan(
        space, i, cores, p + 1,
        [&](size_t j) { return sets.find(uint32_t(j)) != sets.find(uint32_t(i)); },
        [&](size_t j, bool hit) {
          if (hit) sets.join(uint32_t(i), uint32_t(j));
          return true;
        });
  }

  std::vector<int32_t> labels(n, -1);
  std::vector<int32_t> number(n, -1);
  int32_t next = 0;
  for (size_t i : cores) {
    int32_t& c = number[sets.find(uint32_t(i))];
    if (c < 0) c = next++;
    labels[i] = c;
  }
  for (size_t b = 0; b < n && !cores.empty(); ++b) {
    if (core[b]) continue;
    int32_t best = std::numeric_limits<int32_t>::max();
    scan(
        space, b, cores, 0, [&](size_t j) { return labels[j] < best; },
        [&](size_t j, bool hit) {
          if (hit && labels[j] < best) best = labels[j];
          return best > 0;
        });
    if (best != std::numeric_limits<int32_t>::max()) labels[b] = best;
  }
  return labels;
}

namespace {

// Runs whose vectors are still arriving, by the caller's run text. A run that is never finished
// is dropped once a few newer ones have started.
struct Pending {
  uint64_t dimension = 0;
  uint64_t next_part = 0;
  std::vector<float> values;
};
constexpr size_t kMaxPending = 4;
std::mutex g_pending_lock;
std::list<std::pair<std::string, Pending>> g_pending;  // newest first

Result<std::vector<float>> parse_hex(const std::string& text, uint64_t dimension) {
  if (dimension == 0) return err("dimension must be at least 1");
  if (text.size() % 8 != 0 || (text.size() / 8) % dimension != 0)
    return err("embeddings do not hold whole vectors of " + std::to_string(dimension) + " floats");
  std::vector<float> values(text.size() / 8);
  for (size_t v = 0; v < values.size(); ++v) {
    uint32_t bits = 0;
    for (int byte = 0; byte < 4; ++byte) {
      const int hi = hex_digit(text[v * 8 + byte * 2]);
      const int lo = hex_digit(text[v * 8 + byte * 2 + 1]);
      if (hi < 0 || lo < 0) return err("embeddings are not hexadecimal text");
      bits |= uint32_t(hi << 4 | lo) << (8 * byte);  // little-endian
    }
    std::memcpy(&values[v], &bits, sizeof bits);
  }
  return values;
}

}  // namespace

CmdResult ai_cluster_faces(const ClusterPart& part) {
  auto values = parse_hex(part.embeddings, part.dimension);
  if (!values) return std::move(values).take_error();
  if (part.parts == 0 || part.part >= part.parts)
    return err("part " + std::to_string(part.part) + " of " + std::to_string(part.parts) +
               " does not exist");
  std::vector<float> all;
  {
    std::lock_guard lock(g_pending_lock);
    auto it = std::find_if(g_pending.begin(), g_pending.end(),
                           [&](const auto& p) { return p.first == part.run; });
    if (part.part == 0) {
      if (it != g_pending.end()) g_pending.erase(it);
      g_pending.emplace_front(part.run, Pending{part.dimension, 0, {}});
      if (g_pending.size() > kMaxPending) g_pending.pop_back();
      it = g_pending.begin();
    } else if (it == g_pending.end() || it->second.next_part != part.part ||
               it->second.dimension != part.dimension) {
      return err("part " + std::to_string(part.part) + " does not follow the run's last part");
    }
    Pending& pending = it->second;
    pending.values.insert(pending.values.end(), values->begin(), values->end());
    ++pending.next_part;
    if (part.part + 1 < part.parts) return nlohmann::ordered_json(nullptr);
    all = std::move(pending.values);
    g_pending.erase(it);
  }
  const auto labels = density_labels(all, size_t(part.dimension), part.epsilon, part.min_points);
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (int32_t l : labels) out.push_back(l);
  return out;
}

}  // namespace korvo::ai
