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

// The distances are found in tiles of kRows faces by kCols faces: a small matrix product of the
// unit vectors, twelve sums of eight lanes kept in registers while the tile's columns stay in the
// first-level cache. Most pairs are far apart and are settled by one comparison of the tile.
constexpr size_t kRows = 6;
constexpr size_t kCols = 16;

struct TileOut {
  float dot[kRows][kCols];
  uint16_t maybe[kRows];  // bit c: dot[r][c] >= the threshold below which no pair is a neighbour
};

// `a`: kRows rows of `dim` floats; `panel`: kCols columns, `dim` groups of kCols floats. The
// twelve sums are named one by one so that they stay in registers.
__attribute__((target("avx2,fma"))) void tile_avx2(const float* a, const float* panel, size_t dim,
                                                   float low, TileOut& out) {
  static_assert(kRows == 6 && kCols == 16);
  __m256 c00 = _mm256_setzero_ps(), c01 = c00, c10 = c00, c11 = c00, c20 = c00, c21 = c00;
  __m256 c30 = c00, c31 = c00, c40 = c00, c41 = c00, c50 = c00, c51 = c00;
  const float* a0 = a;
  const float* a1 = a + dim;
  const float* a2 = a + 2 * dim;
  const float* a3 = a + 3 * dim;
  const float* a4 = a + 4 * dim;
  const float* a5 = a + 5 * dim;
  for (size_t k = 0; k < dim; ++k) {
    const __m256 b0 = _mm256_loadu_ps(panel + k * kCols);
    const __m256 b1 = _mm256_loadu_ps(panel + k * kCols + 8);
    __m256 x = _mm256_broadcast_ss(a0 + k);
    c00 = _mm256_fmadd_ps(x, b0, c00);
    c01 = _mm256_fmadd_ps(x, b1, c01);
    x = _mm256_broadcast_ss(a1 + k);
    c10 = _mm256_fmadd_ps(x, b0, c10);
    c11 = _mm256_fmadd_ps(x, b1, c11);
    x = _mm256_broadcast_ss(a2 + k);
    c20 = _mm256_fmadd_ps(x, b0, c20);
    c21 = _mm256_fmadd_ps(x, b1, c21);
    x = _mm256_broadcast_ss(a3 + k);
    c30 = _mm256_fmadd_ps(x, b0, c30);
    c31 = _mm256_fmadd_ps(x, b1, c31);
    x = _mm256_broadcast_ss(a4 + k);
    c40 = _mm256_fmadd_ps(x, b0, c40);
    c41 = _mm256_fmadd_ps(x, b1, c41);
    x = _mm256_broadcast_ss(a5 + k);
    c50 = _mm256_fmadd_ps(x, b0, c50);
    c51 = _mm256_fmadd_ps(x, b1, c51);
  }
  const __m256 threshold = _mm256_set1_ps(low);
  const __m256 sums[kRows][2] = {{c00, c01}, {c10, c11}, {c20, c21},
                                 {c30, c31}, {c40, c41}, {c50, c51}};
  for (size_t r = 0; r < kRows; ++r) {
    _mm256_storeu_ps(out.dot[r], sums[r][0]);
    _mm256_storeu_ps(out.dot[r] + 8, sums[r][1]);
    const int m0 = _mm256_movemask_ps(_mm256_cmp_ps(sums[r][0], threshold, _CMP_GE_OQ));
    const int m1 = _mm256_movemask_ps(_mm256_cmp_ps(sums[r][1], threshold, _CMP_GE_OQ));
    out.maybe[r] = uint16_t(m0 | m1 << 8);
  }
}

void tile_plain(const float* a, const float* panel, size_t dim, float low, TileOut& out) {
  for (size_t r = 0; r < kRows; ++r) {
    float sums[kCols] = {};
    for (size_t k = 0; k < dim; ++k)
      for (size_t c = 0; c < kCols; ++c) sums[c] += a[r * dim + k] * panel[k * kCols + c];
    out.maybe[r] = 0;
    for (size_t c = 0; c < kCols; ++c) {
      out.dot[r][c] = sums[c];
      if (sums[c] >= low) out.maybe[r] |= uint16_t(1u << c);
    }
  }
}

using TileFn = void (*)(const float*, const float*, size_t, float, TileOut&);

TileFn pick_tile() {
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? tile_avx2 : tile_plain;
}

class Space {
 public:
  Space(std::span<const float> values, size_t dimension, double epsilon)
      : raw_(values), dim_(dimension), eps_(epsilon), tile_(pick_tile()) {
    n_ = dimension == 0 ? 0 : values.size() / dimension;
    groups_ = (n_ + kRows - 1) / kRows;
    panels_ = (n_ + kCols - 1) / kCols;
    // The unit vectors' float sums stray from the exact cosine by far less than this; a
    // distance this close to epsilon is decided by the exact sum.
    margin_ = std::ldexp(1.0, -13) * double(std::max<size_t>(1, (dimension + 127) / 128));
    // No pair whose float dot product is below this is within epsilon.
    const double low = 1 - eps_ - margin_;
    low_ = float(low);
    if (double(low_) > low) low_ = std::nextafter(low_, -std::numeric_limits<float>::infinity());
    squares_.resize(n_);
    kinds_.resize(n_);
    special_.assign(panels_, 0);
    // Rows padded with zeros to whole tiles, and the same vectors column-wise by panel.
    unit_.assign(std::max(groups_ * kRows, panels_ * kCols) * dim_, 0.0f);
    packed_.assign(panels_ * kCols * dim_, 0.0f);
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
      if (kinds_[i] != Kind::Regular) {
        // Its unit vector stays zero; every pair with it is decided one by one.
        special_[i / kCols] |= uint16_t(1u << (i % kCols));
        continue;
      }
      const double norm = std::sqrt(s);
      float* u = &unit_[i * dim_];
      float* column = &packed_[(i / kCols) * kCols * dim_ + i % kCols];
      for (size_t k = 0; k < dim_; ++k) column[k * kCols] = u[k] = float(double(v[k]) / norm);
    }
  }

  size_t size() const { return n_; }
  size_t groups() const { return groups_; }
  size_t panels() const { return panels_; }

  // The first panel holding a face after every face of row group g.
  size_t first_panel(size_t g) const { return g * kRows / kCols; }

  // `hit(i, j)` for each pair i < j within epsilon of row group g and panel p.
  template <class Hit>
  void tile(size_t g, size_t p, Hit&& hit) const {
    TileOut out;
    tile_(&unit_[g * kRows * dim_], &packed_[p * kCols * dim_], dim_, low_, out);
    for (size_t r = 0; r < kRows; ++r) {
      const size_t i = g * kRows + r;
      if (i >= n_) break;
      uint32_t maybe = out.maybe[r] | special_[p];
      if (kinds_[i] != Kind::Regular) maybe = 0xFFFF;
      while (maybe != 0) {
        const size_t c = size_t(__builtin_ctz(maybe));
        maybe &= maybe - 1;
        const size_t j = p * kCols + c;
        if (j <= i || j >= n_) continue;
        if (decide(i, j, out.dot[r][c])) hit(i, j);
      }
    }
  }

 private:
  const float* vec(size_t i) const { return raw_.data() + i * dim_; }

  // The front end's distance, bit for bit: double products summed in order.
  double exact_distance(size_t i, size_t j) const {
    if (squares_[i] == 0 || squares_[j] == 0) return 1;
    const float* a = vec(i);
    const float* b = vec(j);
    double dot = 0;
    for (size_t k = 0; k < dim_; ++k) dot += double(a[k]) * double(b[k]);
    return 1 - dot / (std::sqrt(squares_[i]) * std::sqrt(squares_[j]));
  }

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
  size_t dim_, n_ = 0, groups_ = 0, panels_ = 0;
  double eps_, margin_ = 0;
  float low_ = 0;
  TileFn tile_;
  std::vector<double> squares_;
  std::vector<Kind> kinds_;
  std::vector<uint16_t> special_;  // per panel, the columns whose pairs are decided one by one
  std::vector<float> unit_, packed_;
};

// Calls `fn(g, p)` for every tile of the upper triangle, a band of row groups at a time so that
// the band's rows stay in the second-level cache while the panels pass by.
template <class Fn>
void each_tile(const Space& space, Fn fn) {
  constexpr size_t kBand = 32;
  for (size_t g0 = 0; g0 < space.groups(); g0 += kBand) {
    const size_t g1 = std::min(space.groups(), g0 + kBand);
    for (size_t p = space.first_panel(g0); p < space.panels(); ++p)
      for (size_t g = g0; g < g1; ++g)
        if (p >= space.first_panel(g)) fn(g, p);
  }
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
//
// One pass over every pair counts the neighbours and joins the pairs whose two faces already had
// `min_points` neighbours each (core faces, whatever comes later). A pair met while one of its
// faces had fewer may still join two core faces or reach a border face: its tile is marked, and
// only the marked tiles are computed again once the core faces are known. Each face marks at most
// the tiles of its first `min_points` neighbours, and a face that is not core has fewer than
// that, so the second and third passes see few tiles.
std::vector<int32_t> density_labels(std::span<const float> values, size_t dimension, double epsilon,
                                    uint64_t min_points) {
  const Space space(values, dimension, epsilon);
  const size_t n = space.size();
  // A face has at most n - 1 neighbours.
  if (n == 0 || min_points >= n) return std::vector<int32_t>(n, -1);
  std::vector<uint32_t> count(n, 0);
  Sets sets(n);
  std::vector<uint64_t> marked((space.groups() * space.panels() + 63) / 64, 0);
  each_tile(space, [&](size_t g, size_t p) {
    bool mark = false;
    space.tile(g, p, [&](size_t i, size_t j) {
      if (count[i] >= min_points && count[j] >= min_points)
        sets.join(uint32_t(i), uint32_t(j));
      else
        mark = true;
      ++count[i];
      ++count[j];
    });
    if (mark) {
      const size_t t = g * space.panels() + p;
      marked[t / 64] |= uint64_t(1) << (t % 64);
    }
  });
  auto each_marked = [&](auto fn) {
    for (size_t w = 0; w < marked.size(); ++w)
      for (uint64_t bits = marked[w]; bits != 0; bits &= bits - 1) {
        const size_t t = w * 64 + size_t(__builtin_ctzll(bits));
        fn(t / space.panels(), t % space.panels());
      }
  };

  std::vector<uint8_t> core(n, 0);
  bool any_core = false, any_other = false;
  for (size_t i = 0; i < n; ++i) {
    core[i] = count[i] >= min_points;
    (core[i] ? any_core : any_other) = true;
  }
  each_marked([&](size_t g, size_t p) {
    space.tile(g, p, [&](size_t i, size_t j) {
      if (core[i] && core[j]) sets.join(uint32_t(i), uint32_t(j));
    });
  });

  std::vector<int32_t> labels(n, -1);
  std::vector<int32_t> number(n, -1);
  int32_t next = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!core[i]) continue;
    int32_t& c = number[sets.find(uint32_t(i))];
    if (c < 0) c = next++;
    labels[i] = c;
  }
  if (any_core && any_other) {
    // Every pair with a face that is not core lies in a marked tile.
    std::vector<int32_t> best(n, std::numeric_limits<int32_t>::max());
    each_marked([&](size_t g, size_t p) {
      space.tile(g, p, [&](size_t i, size_t j) {
        if (core[i] == core[j]) return;
        const size_t border = core[i] ? j : i;
        best[border] = std::min(best[border], labels[core[i] ? i : j]);
      });
    });
    for (size_t b = 0; b < n; ++b)
      if (!core[b] && best[b] != std::numeric_limits<int32_t>::max()) labels[b] = best[b];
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
