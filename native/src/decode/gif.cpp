#include "decode/gif.h"

#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "decode/common.h"

namespace korvo::decode {

using picture::Picture;

namespace {

struct GifInput {
  std::span<const uint8_t> in;
  size_t pos = 0;
};

int gif_read_memory(GifFileType* gif, GifByteType* buf, int length) {
  auto* src = static_cast<GifInput*>(gif->UserData);
  size_t n = std::min(size_t(std::max(length, 0)), src->in.size() - src->pos);
  // An empty input has no data pointer at all: copying zero bytes from it is still undefined.
  if (n > 0) std::memcpy(buf, src->in.data() + src->pos, n);
  src->pos += n;
  return int(n);
}

std::string gif_error(int code) {
  const char* text = GifErrorString(code);
  return text ? text : "GIF error " + std::to_string(code);
}

struct GifCloser {
  void operator()(GifFileType* g) const {
    int e = 0;
    DGifCloseFile(g, &e);
  }
};

// The LZW data of a frame whose minimum code size giflib refuses (9 to 11: a valid stream that
// some encoders write, with codes of up to 12 bits), from `pos` (just after the code size) into
// `out` (width x height indices, frame order). Returns the number of indices decoded before the
// data ended or broke.
size_t gif_lzw(std::span<const uint8_t> in, size_t pos, int min_size, std::vector<uint16_t>& out) {
  const uint32_t clear = 1u << min_size, end = clear + 1;
  std::vector<uint16_t> prefix(4096), first(4096), suffix(4096), stack;
  uint32_t width = uint32_t(min_size) + 1, next = clear + 2, bits = 0, nbits = 0;
  int prev = -1;
  size_t block_left = 0, done = 0;
  for (uint32_t c = 0; c < clear; ++c) first[c] = suffix[c] = uint16_t(c);
  for (;;) {
    while (nbits < width) {
      if (block_left == 0) {
        if (pos >= in.size() || in[pos] == 0) return done;
        block_left = in[pos++];
      }
      if (pos >= in.size()) return done;
      bits |= uint32_t(in[pos++]) << nbits;
      nbits += 8;
      --block_left;
    }
    const uint32_t code = bits & ((1u << width) - 1);
    bits >>= width;
    nbits -= width;
    if (code == clear) {
      width = uint32_t(min_size) + 1;
      next = clear + 2;
      prev = -1;
      continue;
    }
    if (code == end) return done;
    if (prev < 0) {
      if (code >= clear) return done;
    } else if (code > next || (code == next && next >= 4096)) {
      return done;
    } else if (next < 4096) {
      // The new entry: the previous string and the first index of this one (its own when new).
      prefix[next] = uint16_t(prev);
      first[next] = first[prev];
      suffix[next] = code == next ? first[prev] : first[code];
      ++next;
      if (next == (1u << width) && width < 12) ++width;
    }
    stack.clear();
    for (uint32_t c = code;; c = prefix[c]) {
      stack.push_back(suffix[c]);
      if (c < clear) break;
    }
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
      if (done == out.size()) return done;
      out[done++] = *it;
    }
    prev = int(code);
  }
}

}  // namespace

// Places the first frame on the logical screen; pixels it leaves uncovered or transparent are
// black (their alpha is dropped).
Result<Picture> decode_gif(std::span<const uint8_t> bytes) {
  GifInput src{bytes};
  int code = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&src, gif_read_memory, &code));
  if (!gif) return err(gif_error(code));
  int transparent = -1;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif.get(), &type) != GIF_OK) return err(gif_error(gif->Error));
    if (type == TERMINATE_RECORD_TYPE) return err("GIF has no image");
    if (type == EXTENSION_RECORD_TYPE) {
      int ext_code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif.get(), &ext_code, &ext) != GIF_OK) return err(gif_error(gif->Error));
      if (ext_code == GRAPHICS_EXT_FUNC_CODE && ext) {
        GraphicsControlBlock gcb;
        if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
      }
      while (ext) {
        if (DGifGetExtensionNext(gif.get(), &ext) != GIF_OK) return err(gif_error(gif->Error));
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    std::optional<std::vector<uint16_t>> own;  // indices decoded here instead of by giflib
    size_t own_count = 0;
    if (DGifGetImageDesc(gif.get()) != GIF_OK) {
      // giflib stops at a minimum code size above 8, just after reading it.
      const int min_size = src.pos > 0 ? src.in[src.pos - 1] : 0;
      const GifImageDesc& d = gif->Image;
      if (min_size < 9 || min_size > 11 || d.Width <= 0 || d.Height <= 0 ||
          !check_budget(uint32_t(d.Width), uint32_t(d.Height)))
        return err(gif_error(gif->Error));
      try {
        own.emplace(size_t(d.Width) * size_t(d.Height));
      } catch (const std::bad_alloc&) {
        return err("out of memory");
      }
      own_count = gif_lzw(src.in, src.pos, min_size, *own);
    }
    const GifImageDesc& d = gif->Image;
    if (d.Width <= 0 || d.Height <= 0) return err("GIF frame has no pixels");
    uint32_t cw = gif->SWidth > 0 ? uint32_t(gif->SWidth) : uint32_t(d.Width);
    uint32_t ch = gif->SHeight > 0 ? uint32_t(gif->SHeight) : uint32_t(d.Height);
    if (Status s = check_budget(cw, ch); !s) return std::move(s).take_error();
    if (Status s = check_budget(uint32_t(d.Width), uint32_t(d.Height)); !s)
      return std::move(s).take_error();
    const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
    // A file with neither map leaves the colours to the decoder: a gray ramp, as others show it.
    static const ColorMapObject* gray = [] {
      static GifColorType ramp[256];
      static ColorMapObject m{256, 8, false, ramp};
      for (int i = 0; i < 256; ++i) ramp[i] = {GifByteType(i), GifByteType(i), GifByteType(i)};
      return &m;
    }();
    if (!map || !map->Colors) map = gray;
    auto canvas = allocate(cw, ch, 3);
    if (!canvas) return canvas;
    std::vector<GifPixelType> line(size_t(d.Width));
    // Interlaced frames arrive in four passes of rows.
    static constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
    std::vector<int> order;
    if (d.Interlace) {
      for (int p = 0; p < 4; ++p)
        for (int y = kStart[p]; y < d.Height; y += kStep[p]) order.push_back(y);
    }
    if (own && own_count < size_t(d.Width)) return err(gif_error(gif->Error));
    for (int i = 0; i < d.Height; ++i) {
      if (own) {
        if (own_count < size_t(i + 1) * size_t(d.Width)) return canvas;
      } else if (DGifGetLine(gif.get(), line.data(), d.Width) != GIF_OK) {
        // A broken stream keeps the lines read before it; the rest stays black.
        if (i > 0) return canvas;
        return err(gif_error(gif->Error));
      }
      long y = long(d.Top) + (d.Interlace ? order[size_t(i)] : i);
      if (y < 0 || y >= long(ch)) continue;
      uint8_t* row = canvas->row(uint32_t(y));
      for (int x = 0; x < d.Width; ++x) {
        long cx = long(d.Left) + x;
        int index = own ? (*own)[size_t(i) * size_t(d.Width) + size_t(x)] : line[size_t(x)];
        if (cx < 0 || cx >= long(cw) || index == transparent || index >= map->ColorCount) continue;
        const GifColorType& c = map->Colors[index];
        uint8_t* p = row + size_t(cx) * 3;
        p[0] = c.Red;
        p[1] = c.Green;
        p[2] = c.Blue;
      }
    }
    return canvas;
  }
}

std::optional<PictureSize> gif_header_size(exif::ByteReader& in) {
  uint8_t h[10];  // signature and version, width, height (little-endian)
  if (!in.read_at(0, h, sizeof h)) return std::nullopt;
  const PictureSize size{uint32_t(h[6] | h[7] << 8), uint32_t(h[8] | h[9] << 8)};
  if (size.width == 0 || size.height == 0) return std::nullopt;
  return size;
}

}  // namespace korvo::decode
