#include "decode/heif.h"

#include <libheif/heif.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/handles.h"
#include "decode/common.h"

namespace korvo::decode {

using picture::Picture;

namespace {

void init_heif_once() {
  static std::once_flag once;
  std::call_once(once, [] { heif_init(nullptr); });
}

using HeifContext = CHandle<heif_context, heif_context_free>;
using HeifImageHandle = CHandle<heif_image_handle, heif_image_handle_release>;
using HeifImage = CHandle<heif_image, heif_image_release>;

struct HeifFile {
  HeifContext ctx;
  HeifImageHandle primary;
};

Result<HeifFile> open_heif(std::span<const uint8_t> bytes) {
  init_heif_once();
  HeifFile f{HeifContext(heif_context_alloc()), HeifImageHandle(nullptr)};
  if (!f.ctx) return err("out of memory");
  heif_error e =
      heif_context_read_from_memory_without_copy(f.ctx.get(), bytes.data(), bytes.size(), nullptr);
  if (e.code != heif_error_Ok) return err(e.message);
  heif_image_handle* raw_handle = nullptr;
  e = heif_context_get_primary_image_handle(f.ctx.get(), &raw_handle);
  if (e.code != heif_error_Ok) return err(e.message);
  f.primary.reset(raw_handle);
  return f;
}

// The handle's picture, reduced by `shrink` (blocks averaged) as it is copied out of the
// decoder's interleaved plane.
Result<Picture> decode_heif_handle(heif_image_handle* handle, uint64_t limit, uint32_t shrink) {
  const int w = heif_image_handle_get_width(handle);
  const int h = heif_image_handle_get_height(handle);
  if (w <= 0 || h <= 0) return err("the HEIF image has no pixels");
  if (Status s = check_budget(uint32_t(w), uint32_t(h), limit); !s)
    return std::move(s).take_error();
  heif_image* raw_image = nullptr;
  heif_error e = heif_decode_image(handle, &raw_image, heif_colorspace_RGB,
                                   heif_chroma_interleaved_RGB, nullptr);
  if (e.code != heif_error_Ok) return err(e.message);
  HeifImage image(raw_image);
  int stride = 0;
  const uint8_t* plane =
      heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
  const int iw = heif_image_get_width(image.get(), heif_channel_interleaved);
  const int ih = heif_image_get_height(image.get(), heif_channel_interleaved);
  if (!plane || iw <= 0 || ih <= 0 || stride < iw * 3) return err("the HEIF image has no pixels");
  shrink = std::max(1u, shrink);
  auto pic = allocate(scaled_side(uint32_t(iw), shrink), scaled_side(uint32_t(ih), shrink), 3);
  if (!pic) return pic;
  if (shrink == 1) {
    for (int y = 0; y < ih; ++y)
      std::memcpy(pic->row(uint32_t(y)), plane + size_t(y) * size_t(stride), pic->stride());
    return pic;
  }
  std::vector<uint32_t> sums(size_t(pic->width) * 3);
  for (uint32_t oy = 0; oy < pic->height; ++oy) {
    std::fill(sums.begin(), sums.end(), 0u);
    const uint32_t y0 = oy * shrink, y1 = std::min(uint32_t(ih), y0 + shrink);
    for (uint32_t y = y0; y < y1; ++y) {
      const uint8_t* s = plane + size_t(y) * size_t(stride);
      for (uint32_t x = 0; x < uint32_t(iw); ++x)
        for (int c = 0; c < 3; ++c) sums[size_t(x / shrink) * 3 + c] += s[size_t(x) * 3 + c];
    }
    uint8_t* d = pic->row(oy);
    for (uint32_t ox = 0; ox < pic->width; ++ox) {
      const uint32_t bw = std::min(uint32_t(iw), (ox + 1) * shrink) - ox * shrink;
      const uint32_t n = bw * (y1 - y0);
      for (int c = 0; c < 3; ++c) d[ox * 3 + c] = uint8_t((sums[ox * 3 + c] + n / 2) / n);
    }
  }
  return pic;
}

}  // namespace

Result<HeifSize> heif_size(std::span<const uint8_t> bytes) {
  auto f = open_heif(bytes);
  if (!f) return std::move(f).take_error();
  const int w = heif_image_handle_get_width(f->primary.get());
  const int h = heif_image_handle_get_height(f->primary.get());
  if (w <= 0 || h <= 0) return err("the HEIF image has no pixels");
  return HeifSize{uint32_t(w), uint32_t(h)};
}

Result<Picture> decode_heif(std::span<const uint8_t> bytes, uint32_t shrink) {
  auto f = open_heif(bytes);
  if (!f) return std::move(f).take_error();
  return decode_heif_handle(f->primary.get(), shrink > 1 ? kMaxHeifPixels : kMaxPixels, shrink);
}

std::optional<Result<Picture>> decode_heif_thumbnail(std::span<const uint8_t> bytes,
                                                     uint32_t min_side) {
  auto f = open_heif(bytes);
  if (!f) return std::nullopt;
  heif_image_handle* primary = f->primary.get();
  const double pw = heif_image_handle_get_width(primary),
               ph = heif_image_handle_get_height(primary);
  const int n = heif_image_handle_get_number_of_thumbnails(primary);
  if (n <= 0 || pw <= 0 || ph <= 0) return std::nullopt;
  std::vector<heif_item_id> ids(static_cast<size_t>(n));
  const int listed = heif_image_handle_get_list_of_thumbnail_IDs(primary, ids.data(), n);
  HeifImageHandle best(nullptr);
  int best_side = 0;
  for (int i = 0; i < listed; ++i) {
    heif_image_handle* raw = nullptr;
    if (heif_image_handle_get_thumbnail(primary, ids[size_t(i)], &raw).code != heif_error_Ok)
      continue;
    HeifImageHandle t(raw);
    const int tw = heif_image_handle_get_width(t.get()), th = heif_image_handle_get_height(t.get());
    const int side = std::max(tw, th);
    // The same shape: each side within a pixel of the primary's scaled by the longer sides.
    const double r = side / std::max(pw, ph);
    const bool same_shape =
        tw > 0 && th > 0 && std::abs(tw - pw * r) <= 1 && std::abs(th - ph * r) <= 1;
    if (!same_shape || side < int(min_side) || side <= best_side) continue;
    best_side = side;
    best = std::move(t);
  }
  if (!best) return std::nullopt;
  return decode_heif_handle(best.get(), kMaxPixels, 1);
}

}  // namespace korvo::decode
