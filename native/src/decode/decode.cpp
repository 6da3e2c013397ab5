#include "decode/decode.h"

#include <fcntl.h>
#include <gif_lib.h>
#include <libheif/heif.h>
#include <png.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <turbojpeg.h>
#include <unistd.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <optional>

#include "base/handles.h"
#include "base/regular_file.h"
#include "decode/resample.h"

namespace korvo::decode {
namespace {

using picture::Picture;

std::string budget_text(uint64_t width, uint64_t height, uint64_t limit) {
  return "the picture of " + std::to_string(width) + " x " + std::to_string(height) +
         " pixels exceeds the decoding limit of " + std::to_string(limit) + " pixels";
}

bool has_prefix(std::span<const uint8_t> s, const char* magic, size_t n) {
  return s.size() >= n && std::memcmp(s.data(), magic, n) == 0;
}

// Pictures are allocated only after the budget check; a failed allocation is still an error.
Result<Picture> allocate(uint32_t width, uint32_t height, uint32_t channels) {
  try {
    return picture::make(width, height, channels);
  } catch (const std::bad_alloc&) {
    return err("out of memory for a picture of " + std::to_string(width) + " x " +
               std::to_string(height) + " pixels");
  }
}

// --- JPEG ------------------------------------------------------------------------------------

using TjHandle = CHandle<void, tjDestroy>;

struct JpegHeader {
  int width = 0;
  int height = 0;
  int colorspace = 0;
};

std::string tj_error(void* h) {
  return tjGetErrorStr2(h);
}

Result<JpegHeader> read_jpeg_header(void* h, std::span<const uint8_t> bytes) {
  JpegHeader hd;
  int subsamp = 0;
  if (tjDecompressHeader3(h, bytes.data(), static_cast<unsigned long>(bytes.size()), &hd.width,
                          &hd.height, &subsamp, &hd.colorspace) != 0 &&
      !(tjGetErrorCode(h) == TJERR_WARNING && hd.width > 0 && hd.height > 0))
    return err(tj_error(h));
  // A warning (stray bytes before a marker, say) leaves a usable header, as in the pixel decode.
  return hd;
}

// Decodes into `out` (already sized); warnings such as a truncated scan keep what was decoded.
Status jpeg_pixels(void* h, std::span<const uint8_t> bytes, Picture& out, int pixel_format) {
  int rc =
      tjDecompress2(h, bytes.data(), static_cast<unsigned long>(bytes.size()), out.pixels.data(),
                    int(out.width), 0, int(out.height), pixel_format, TJFLAG_LIMITSCANS);
  if (rc != 0 && tjGetErrorCode(h) != TJERR_WARNING) return err(tj_error(h));
  return ok_status();
}

bool is_cmyk(int colorspace) {
  return colorspace == TJCS_CMYK || colorspace == TJCS_YCCK;
}

// CMYK JPEGs are written inverted (0 = full ink), as Adobe's applications do and as the
// Adobe marker that every CMYK JPEG carries declares.
Picture inverted_cmyk_to_rgb(const std::vector<uint8_t>& cmyk, uint32_t w, uint32_t h) {
  Picture out = picture::make(w, h, 3);
  const size_t n = size_t(w) * h;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* p = &cmyk[4 * i];
    const unsigned k = p[3];
    for (int c = 0; c < 3; ++c) out.pixels[3 * i + c] = uint8_t((p[c] * k + 127) / 255);
  }
  return out;
}

Result<Picture> decode_jpeg_full(std::span<const uint8_t> bytes) {
  TjHandle h(tjInitDecompress());
  if (!h) return err(tjGetErrorStr2(nullptr));
  auto hd = read_jpeg_header(h.get(), bytes);
  if (!hd) return std::move(hd).take_error();
  if (Status s = check_budget(hd->width, hd->height); !s) return std::move(s).take_error();
  if (is_cmyk(hd->colorspace)) {
    std::vector<uint8_t> cmyk;
    try {
      cmyk.resize(size_t(hd->width) * hd->height * 4);
    } catch (const std::bad_alloc&) {
      return err("out of memory for a CMYK picture");
    }
    Picture tmp;
    tmp.width = uint32_t(hd->width);
    tmp.height = uint32_t(hd->height);
    tmp.channels = 4;
    tmp.pixels = std::move(cmyk);
    if (Status s = jpeg_pixels(h.get(), bytes, tmp, TJPF_CMYK); !s)
      return std::move(s).take_error();
    return inverted_cmyk_to_rgb(tmp.pixels, tmp.width, tmp.height);
  }
  const bool gray = hd->colorspace == TJCS_GRAY;
  auto pic = allocate(uint32_t(hd->width), uint32_t(hd->height), gray ? 1 : 3);
  if (!pic) return pic;
  if (Status s = jpeg_pixels(h.get(), bytes, *pic, gray ? TJPF_GRAY : TJPF_RGB); !s)
    return std::move(s).take_error();
  return pic;
}

// --- PNG -------------------------------------------------------------------------------------

// Everything the libpng calls touch lives here, so that a longjmp out of libpng skips no
// destructor.
struct PngJob {
  std::span<const uint8_t> in;
  size_t pos = 0;
  // Reading from a file instead of `in`, through a read-ahead buffer.
  int fd = -1;
  std::vector<uint8_t> ahead;
  size_t ahead_pos = 0;
  size_t ahead_len = 0;
  // Pictures whose longer side exceeds kPrefitAbove are fitted within this box (triangle
  // filter) row by row as they are decoded; 0 keeps the full size.
  uint32_t prefit_box = 0;
  std::string error;
  Picture out;
  std::vector<uint8_t> rows;  // decoded rows before alpha is dropped
  std::vector<png_bytep> row_pointers;
  std::vector<uint8_t> line;  // one row without alpha, on its way into `shrink`
  std::optional<resample::RowResize> shrink;
  // Rows decoded before the data failed; a damaged file keeps them.
  uint32_t height = 0;
  uint32_t in_channels = 0;
  uint32_t rows_read = 0;
  bool interlaced = false;
  bool passes_begun = false;  // some pass of an interlaced picture has reached its rows
  // A failure of our own (the budget, memory, a layout we do not take) keeps no rows.
  bool refused = false;
};

void png_read_memory(png_structp png, png_bytep data, png_size_t length) {
  auto* job = static_cast<PngJob*>(png_get_io_ptr(png));
  if (job->fd < 0) {
    if (job->in.size() - job->pos < length) png_error(png, "unexpected end of data");
    std::memcpy(data, job->in.data() + job->pos, length);
    job->pos += length;
    return;
  }
  while (length > 0) {
    if (job->ahead_pos == job->ahead_len) {
      ssize_t n = ::read(job->fd, job->ahead.data(), job->ahead.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        job->error = std::strerror(errno);
        png_error(png, job->error.c_str());
      }
      if (n == 0) png_error(png, "unexpected end of data");
      job->ahead_pos = 0;
      job->ahead_len = size_t(n);
    }
    const size_t take = std::min(length, job->ahead_len - job->ahead_pos);
    std::memcpy(data, job->ahead.data() + job->ahead_pos, take);
    job->ahead_pos += take;
    data += take;
    length -= take;
  }
}

void png_on_error(png_structp png, png_const_charp message) {
  auto* job = static_cast<PngJob*>(png_get_error_ptr(png));
  if (job->error.empty()) job->error = message ? message : "PNG error";
  png_longjmp(png, 1);
}

void png_on_warning(png_structp, png_const_charp) {}

// Copies `n` decoded pixels of `in_channels` (1..4) to gray or RGB, dropping alpha.
void drop_alpha(const uint8_t* in, uint32_t in_channels, uint8_t* out, size_t n) {
  const uint32_t color = in_channels >= 3 ? 3 : 1;
  for (size_t i = 0; i < n; ++i, in += in_channels, out += color)
    for (uint32_t c = 0; c < color; ++c) out[c] = in[c];
}

// Interlaced pictures need every row at once; others go one row at a time, and a large one
// into the row-by-row pre-fit instead of a full-size picture.
bool allocate_png_rows(PngJob* job, uint32_t width, uint32_t height, uint32_t channels,
                       size_t rowbytes, bool interlaced) {
  try {
    if (!interlaced && job->prefit_box > 0 && std::max(width, height) > kPrefitAbove) {
      auto [w, h] = resample::fit_size(width, height, job->prefit_box);
      job->shrink = resample::row_resize(width, height, channels, w, h, resample::Filter::Triangle);
      job->line.resize(size_t(width) * channels);
    } else {
      job->out = picture::make(width, height, channels);
    }
    job->rows.resize(rowbytes * (interlaced ? size_t(height) : 1));
    if (interlaced) {
      job->row_pointers.resize(height);
      for (uint32_t y = 0; y < height; ++y) job->row_pointers[y] = &job->rows[y * rowbytes];
    }
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool png_push_row(PngJob* job) {
  try {
    resample::push_row(*job->shrink, job->line.data());
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// Returns false with job->error set on failure. No C++ object is created between setjmp and
// the end of the function.
bool png_decode(PngJob* job) {
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, job, png_on_error, png_on_warning);
  if (!png) {
    job->error = "cannot create PNG reader";
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    job->error = "cannot create PNG reader";
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, job, png_read_memory);
  png_read_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  if (uint64_t(width) * height > kMaxPixels) {
    job->error = budget_text(width, height, kMaxPixels);
    job->refused = true;
    png_error(png, job->error.c_str());
  }
  const int color = png_get_color_type(png, info);
  const int depth = png_get_bit_depth(png, info);
  if (depth == 16) png_set_scale_16(png);
  if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (depth < 8) png_set_packing(png);
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const uint32_t in_channels = png_get_channels(png, info);
  const size_t rowbytes = png_get_rowbytes(png, info);
  if (in_channels < 1 || in_channels > 4 || rowbytes != size_t(width) * in_channels) {
    job->refused = true;
    png_error(png, "unsupported PNG layout");
  }
  job->refused =
      !allocate_png_rows(job, width, height, in_channels >= 3 ? 3 : 1, rowbytes, passes > 1);
  if (job->refused) png_error(png, "out of memory");
  job->height = height;
  job->interlaced = passes > 1;
  job->in_channels = in_channels;
  if (passes > 1) {
    // Row by row through the passes, so that a damaged file keeps the passes it completed.
    for (int pass = 0; pass < passes; ++pass) {
      for (png_uint_32 y = 0; y < height; ++y) {
        png_read_row(png, job->row_pointers[y], nullptr);
        job->passes_begun = true;
      }
    }
    job->rows_read = height;
  } else if (job->shrink) {
    for (png_uint_32 y = 0; y < height; ++y) {
      png_read_row(png, job->rows.data(), nullptr);
      drop_alpha(job->rows.data(), in_channels, job->line.data(), width);
      job->refused = !png_push_row(job);
      if (job->refused) png_error(png, "out of memory");
      job->rows_read = y + 1;
    }
  } else {
    for (png_uint_32 y = 0; y < height; ++y) {
      png_read_row(png, job->rows.data(), nullptr);
      drop_alpha(job->rows.data(), in_channels, job->out.row(y), width);
      job->rows_read = y + 1;
    }
  }
  // What follows the pixels (text, a checksum, the end chunk) may be damaged or missing: the
  // picture is whole without it.
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

Result<Picture> finish_png(PngJob& job) {
  const bool decoded = png_decode(&job);
  // A damaged file gives the rows read before the damage; the rows it lost stay black.
  const bool kept = !job.refused && (job.rows_read > 0 || job.passes_begun);
  if (!decoded && !kept) return err(job.error.empty() ? "PNG error" : job.error);
  if (job.interlaced) {
    for (uint32_t y = 0; y < job.height; ++y)
      drop_alpha(job.row_pointers[y], job.in_channels, job.out.row(y), job.out.width);
    return std::move(job.out);
  }
  if (job.shrink) {
    try {
      std::fill(job.line.begin(), job.line.end(), uint8_t(0));
      while (job.shrink->rows_in < job.height) resample::push_row(*job.shrink, job.line.data());
    } catch (const std::bad_alloc&) {
      return err("out of memory");
    }
    return resample::take_picture(*job.shrink);
  }
  return std::move(job.out);
}

Result<Picture> decode_png(std::span<const uint8_t> bytes) {
  auto job = std::make_unique<PngJob>();
  job->in = bytes;
  return finish_png(*job);
}

namespace {

// A picture file opened for reading, with its size: a regular file, not over the limit.
using OpenedFile = regular_file::Opened;

Result<OpenedFile> open_picture_file(const std::filesystem::path& path) {
  auto file = regular_file::open(path);
  if (!file) return std::move(file).take_error();
  if (file->size > kMaxFileBytes)
    return err("the file of " + std::to_string(file->size) + " bytes exceeds the limit of " +
               std::to_string(kMaxFileBytes) + " bytes");
  return file;
}

// One read of up to `size` bytes; 0 at the end of the file, -1 with errno on failure.
ssize_t read_some(int fd, uint8_t* buf, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buf, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Appends the rest of the file to `data`, within kMaxFileBytes.
Status read_to_end(int fd, std::vector<uint8_t>& data) {
  return regular_file::read_to_end(fd, data, kMaxFileBytes);
}

}  // namespace

// The generic path's PNG decoding straight from the file: neither the file nor the full-size
// picture is held in memory, only the pre-fitted one (when it is large) and a few rows.
Result<Picture> decode_png_file_prefit(const std::filesystem::path& path) {
  auto opened = open_picture_file(path);
  if (!opened) return std::move(opened).take_error();
  const UniqueFd& fd = opened->fd;
  auto job = std::make_unique<PngJob>();
  job->fd = fd.get();
  job->ahead.resize(1 << 16);
  job->prefit_box = kPrefitBox;
  return finish_png(*job);
}

// --- GIF -------------------------------------------------------------------------------------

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

// --- WebP ------------------------------------------------------------------------------------

std::string webp_status(VP8StatusCode code) {
  switch (code) {
    case VP8_STATUS_OUT_OF_MEMORY:
      return "out of memory";
    case VP8_STATUS_INVALID_PARAM:
      return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR:
      return "bitstream error";
    case VP8_STATUS_UNSUPPORTED_FEATURE:
      return "unsupported feature";
    case VP8_STATUS_SUSPENDED:
      return "suspended";
    case VP8_STATUS_USER_ABORT:
      return "user abort";
    case VP8_STATUS_NOT_ENOUGH_DATA:
      return "not enough data";
    default:
      return "unknown error";
  }
}

using AnimDecoder = CHandle<WebPAnimDecoder, WebPAnimDecoderDelete>;

Result<Picture> decode_webp_first_frame(std::span<const uint8_t> bytes) {
  WebPData data{bytes.data(), bytes.size()};
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) return err("WebP decoder version mismatch");
  options.color_mode = MODE_RGBA;
  options.use_threads = 0;
  AnimDecoder dec(WebPAnimDecoderNew(&data, &options));
  if (!dec) return err("invalid animated WebP");
  WebPAnimInfo info;
  if (!WebPAnimDecoderGetInfo(dec.get(), &info)) return err("invalid animated WebP");
  if (Status s = check_budget(info.canvas_width, info.canvas_height); !s)
    return std::move(s).take_error();
  uint8_t* frame = nullptr;
  int timestamp = 0;
  if (!WebPAnimDecoderGetNext(dec.get(), &frame, &timestamp)) return err("bitstream error");
  auto pic = allocate(info.canvas_width, info.canvas_height, 3);
  if (!pic) return pic;
  drop_alpha(frame, 4, pic->pixels.data(), size_t(info.canvas_width) * info.canvas_height);
  return pic;
}

Result<Picture> decode_webp(std::span<const uint8_t> bytes) {
  WebPBitstreamFeatures f;
  VP8StatusCode st = WebPGetFeatures(bytes.data(), bytes.size(), &f);
  if (st != VP8_STATUS_OK) return err(webp_status(st));
  if (f.has_animation) return decode_webp_first_frame(bytes);
  if (Status s = check_budget(uint32_t(f.width), uint32_t(f.height)); !s)
    return std::move(s).take_error();
  auto pic = allocate(uint32_t(f.width), uint32_t(f.height), 3);
  if (!pic) return pic;
  if (!WebPDecodeRGBInto(bytes.data(), bytes.size(), pic->pixels.data(), pic->pixels.size(),
                         int(pic->stride())))
    return err("bitstream error");
  return pic;
}

struct WebpHeader {
  uint32_t width = 0;
  uint32_t height = 0;
  bool animated = false;
  bool lossy = false;
};

Result<WebpHeader> webp_header(std::span<const uint8_t> bytes) {
  WebPBitstreamFeatures f;
  VP8StatusCode st = WebPGetFeatures(bytes.data(), bytes.size(), &f);
  if (st != VP8_STATUS_OK) return err(webp_status(st));
  return WebpHeader{uint32_t(f.width), uint32_t(f.height), f.has_animation != 0, f.format == 1};
}

// The picture a still WebP is decoded into at 1/shrink (shrink > 1), with `config` set to
// write it there through the decoder's scaler.
Result<Picture> prepare_scaled_webp(const WebpHeader& hd, uint32_t shrink,
                                    WebPDecoderConfig& config) {
  if (Status s = check_budget(hd.width, hd.height); !s) return std::move(s).take_error();
  if (!WebPInitDecoderConfig(&config)) return err("WebP decoder version mismatch");
  auto pic = allocate(scaled_side(hd.width, shrink), scaled_side(hd.height, shrink), 3);
  if (!pic) return pic;
  config.options.use_scaling = 1;
  config.options.scaled_width = int(pic->width);
  config.options.scaled_height = int(pic->height);
  config.output.colorspace = MODE_RGB;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = pic->pixels.data();
  config.output.u.RGBA.stride = int(pic->stride());
  config.output.u.RGBA.size = pic->pixels.size();
  return pic;
}

using Demuxer = CHandle<WebPDemuxer, WebPDemuxDelete>;

// An animation's first frame at 1/shrink through the still decoder's scaler, when that frame
// alone is what the animation first shows: it covers the canvas and has no transparency, so
// nothing of the empty canvas shows through. Nothing otherwise: the whole path composes it.
std::optional<Result<Picture>> decode_webp_first_frame_scaled(std::span<const uint8_t> bytes,
                                                              const WebpHeader& hd,
                                                              uint32_t shrink) {
  const WebPData data{bytes.data(), bytes.size()};
  Demuxer demux(WebPDemux(&data));
  if (!demux) return std::nullopt;
  WebPIterator frame;
  if (!WebPDemuxGetFrame(demux.get(), 1, &frame)) return std::nullopt;
  const bool alone = frame.x_offset == 0 && frame.y_offset == 0 &&
                     uint32_t(frame.width) == hd.width && uint32_t(frame.height) == hd.height &&
                     !frame.has_alpha;
  const WebPData bitstream = frame.fragment;  // within `bytes`
  WebPDemuxReleaseIterator(&frame);
  if (!alone) return std::nullopt;
  WebPDecoderConfig config;
  auto pic = prepare_scaled_webp(hd, shrink, config);
  if (!pic) return pic;
  if (WebPDecode(bitstream.bytes, bitstream.size, &config) != VP8_STATUS_OK)
    return err("bitstream error");
  return pic;
}

Result<ScaledPicture> decode_webp_whole(std::span<const uint8_t> bytes, const WebpHeader& hd,
                                        uint32_t shrink) {
  if (shrink > 1 && hd.animated) {
    if (auto first = decode_webp_first_frame_scaled(bytes, hd, shrink)) {
      if (!*first) return std::move(*first).take_error();
      return ScaledPicture{std::move(**first), shrink};
    }
  }
  if (shrink <= 1 || hd.animated) {
    auto pic = decode_webp(bytes);
    if (!pic) return std::move(pic).take_error();
    return ScaledPicture{std::move(*pic), 1};
  }
  WebPDecoderConfig config;
  auto pic = prepare_scaled_webp(hd, shrink, config);
  if (!pic) return std::move(pic).take_error();
  if (WebPDecode(bytes.data(), bytes.size(), &config) != VP8_STATUS_OK)
    return err("bitstream error");
  return ScaledPicture{std::move(*pic), shrink};
}

using WebpIncremental = CHandle<WebPIDecoder, WebPIDelete>;

// A lossy WebP fed to the decoder piece by piece as the file is read; `piece` holds the first
// bytes read and is the buffer for the rest.
Result<ScaledPicture> decode_webp_pieces(int fd, std::vector<uint8_t>& piece, size_t first,
                                         const WebpHeader& hd, uint32_t shrink) {
  WebPDecoderConfig config;
  auto pic = prepare_scaled_webp(hd, shrink, config);
  if (!pic) return std::move(pic).take_error();
  WebpIncremental dec(WebPIDecode(nullptr, 0, &config));
  if (!dec) return err("out of memory");
  VP8StatusCode st = WebPIAppend(dec.get(), piece.data(), first);
  uint64_t total = first;
  while (st == VP8_STATUS_SUSPENDED) {
    ssize_t n = read_some(fd, piece.data(), piece.size());
    if (n < 0) return err(std::strerror(errno));
    if (n == 0) break;
    if ((total += uint64_t(n)) > kMaxFileBytes)
      return err("the file exceeds the limit of " + std::to_string(kMaxFileBytes) + " bytes");
    st = WebPIAppend(dec.get(), piece.data(), size_t(n));
  }
  // A file that ends early fails as it does in one piece.
  if (st != VP8_STATUS_OK) return err("bitstream error");
  return ScaledPicture{std::move(*pic), shrink};
}

// --- TIFF ------------------------------------------------------------------------------------

// The bytes in memory, or an open file read where libtiff asks (fd >= 0), so that a file's
// strips need not all be held at once.
struct TiffInput {
  std::span<const uint8_t> in;
  int fd = -1;
  toff_t size = 0;
  toff_t pos = 0;
  std::string error;
};

tmsize_t tiff_read(thandle_t h, void* buf, tmsize_t size) {
  auto* src = static_cast<TiffInput*>(h);
  if (size <= 0 || src->pos >= src->size) return 0;
  size_t n = std::min(size_t(size), size_t(src->size - src->pos));
  if (src->fd < 0) {
    std::memcpy(buf, src->in.data() + src->pos, n);
  } else {
    size_t got = 0;
    while (got < n) {
      ssize_t r =
          ::pread(src->fd, static_cast<uint8_t*>(buf) + got, n - got, off_t(src->pos + got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return -1;
      if (r == 0) break;
      got += size_t(r);
    }
    n = got;
  }
  src->pos += n;
  return tmsize_t(n);
}
tmsize_t tiff_write(thandle_t, void*, tmsize_t) {
  return 0;
}
toff_t tiff_seek(thandle_t h, toff_t off, int whence) {
  auto* src = static_cast<TiffInput*>(h);
  toff_t base = whence == SEEK_CUR ? src->pos : whence == SEEK_END ? src->size : 0;
  src->pos = base + off;
  return src->pos;
}
int tiff_close(thandle_t) {
  return 0;
}
toff_t tiff_size(thandle_t h) {
  return static_cast<TiffInput*>(h)->size;
}
// Never mapped: libtiff reads a mapped file by other rules than a read one (a damaged file's
// strips came out differently), so bytes in memory are read exactly as a file is.
int tiff_map(thandle_t, void**, toff_t*) {
  return 0;
}
void tiff_unmap(thandle_t, void*, toff_t) {}

int tiff_on_error(TIFF*, void* user, const char*, const char* fmt, va_list ap) {
  auto* src = static_cast<TiffInput*>(user);
  if (src->error.empty()) {
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, ap);
    src->error = text;
    // Reading puts the handle's name before some messages.
    if (src->error.starts_with("image: ")) src->error.erase(0, 7);
  }
  return 1;
}
int tiff_on_warning(TIFF*, void*, const char*, const char*, va_list) {
  return 1;
}

using TiffHandle = CHandle<TIFF, TIFFClose>;
using TiffOptions = CHandle<TIFFOpenOptions, TIFFOpenOptionsFree>;

struct RgbaImageEnd {
  void operator()(TIFFRGBAImage* img) const { TIFFRGBAImageEnd(img); }
};

// Where a TIFF's rows go, top to bottom: a full-size picture, or with a `prefit_box` (for a
// picture whose longer side exceeds kPrefitAbove) the row-by-row pre-fit, or with a `halving`
// above 1 the picture reduced by it, row by row.
struct TiffRows {
  std::optional<resample::RowResize> shrink;
  Picture pic;
  std::vector<uint8_t> line;  // one row on its way into `shrink`
  uint32_t next = 0;

  // Throws std::bad_alloc.
  TiffRows(uint32_t w, uint32_t h, uint32_t prefit_box, uint32_t halving = 1) {
    if (prefit_box > 0 && std::max(w, h) > kPrefitAbove) {
      auto [fw, fh] = resample::fit_size(w, h, prefit_box);
      shrink = resample::row_resize(w, h, 3, fw, fh, resample::Filter::Triangle);
      line.resize(size_t(w) * 3);
    } else if (halving > 1) {
      shrink = resample::row_resize(w, h, 3, scaled_side(w, halving), scaled_side(h, halving),
                                    resample::Filter::Triangle);
      line.resize(size_t(w) * 3);
    } else {
      pic = picture::make(w, h, 3);
    }
  }
  // The RGB bytes of the next row, to be filled before `done`.
  uint8_t* row() { return shrink ? line.data() : pic.row(next); }
  void done() {
    if (shrink) resample::push_row(*shrink, line.data());
    ++next;
  }
  Picture take() { return shrink ? resample::take_picture(*shrink) : std::move(pic); }
};

// The pixels that TIFFRGBAImage reads (8-bit and smaller samples of most kinds), band by band.
Result<Picture> tiff_rgba_rows(TIFF* tif, TiffInput& src, TIFFRGBAImage& img, uint32_t w,
                               uint32_t h, TiffRows& rows) {
  img.req_orientation = img.orientation;
  // Bands aligned to whole strips or tiles, so that each is decoded once.
  uint32_t chunk = 0;
  if (TIFFIsTiled(tif))
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &chunk);
  else
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &chunk);
  chunk = std::clamp<uint32_t>(chunk, 1, h);
  const uint32_t band = std::min<uint64_t>(h, (uint64_t(256) + chunk - 1) / chunk * chunk);
  std::vector<uint32_t> raster(size_t(w) * band);
  for (uint32_t y0 = 0; y0 < h; y0 += band) {
    const uint32_t n = std::min(band, h - y0);
    img.row_offset = int(y0);
    img.col_offset = 0;
    if (!TIFFRGBAImageGet(&img, raster.data(), w, n))
      return err(src.error.empty() ? "cannot read TIFF pixels" : src.error);
    for (uint32_t y = 0; y < n; ++y) {
      const uint32_t* s = raster.data() + size_t(y) * w;
      uint8_t* d = rows.row();
      for (uint32_t x = 0; x < w; ++x, d += 3) {
        d[0] = uint8_t(TIFFGetR(s[x]));
        d[1] = uint8_t(TIFFGetG(s[x]));
        d[2] = uint8_t(TIFFGetB(s[x]));
      }
      rows.done();
    }
  }
  return rows.take();
}

// The layout of a striped, interleaved TIFF whose samples TIFFRGBAImage does not take: 16 or 32
// bits, unsigned, signed or floating point (and 64-bit floating point), gray, RGB or CMYK.
struct TiffSamples {
  uint16_t bits = 0;
  uint16_t format = SAMPLEFORMAT_UINT;
  uint16_t photometric = 0;
  uint16_t per_pixel = 0;
  uint32_t colors = 0;  // 1 gray, 3 RGB, 4 CMYK; samples past them (alpha, extras) are skipped
};

std::optional<TiffSamples> tiff_samples_layout(TIFF* tif) {
  TiffSamples t;
  uint16_t planar = PLANARCONFIG_CONTIG;
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &t.bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &t.format);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &t.per_pixel);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &t.photometric)) return std::nullopt;
  if (TIFFIsTiled(tif) || planar != PLANARCONFIG_CONTIG) return std::nullopt;
  const bool integer = t.format == SAMPLEFORMAT_UINT || t.format == SAMPLEFORMAT_INT;
  if (!(integer && (t.bits == 8 || t.bits == 16 || t.bits == 32)) &&
      !(t.format == SAMPLEFORMAT_IEEEFP && (t.bits == 32 || t.bits == 64)))
    return std::nullopt;
  switch (t.photometric) {
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_MINISWHITE:
      t.colors = 1;
      break;
    case PHOTOMETRIC_RGB:
      t.colors = 3;
      break;
    case PHOTOMETRIC_SEPARATED: {
      uint16_t inkset = INKSET_CMYK;
      TIFFGetFieldDefaulted(tif, TIFFTAG_INKSET, &inkset);
      if (inkset != INKSET_CMYK) return std::nullopt;
      t.colors = 4;
      break;
    }
    default:
      return std::nullopt;
  }
  if (t.per_pixel < t.colors) return std::nullopt;
  return t;
}

// One sample as a double, from its place in a decoded row (the host's byte order: libtiff swaps).
double tiff_sample(const TiffSamples& t, const uint8_t* p) {
  switch (t.bits) {
    case 8:
      return t.format == SAMPLEFORMAT_INT ? double(int8_t(*p)) : double(*p);
    case 16: {
      uint16_t v;
      std::memcpy(&v, p, 2);
      return t.format == SAMPLEFORMAT_INT ? double(int16_t(v)) : double(v);
    }
    case 32: {
      uint32_t v;
      std::memcpy(&v, p, 4);
      if (t.format == SAMPLEFORMAT_IEEEFP) {
        float f;
        std::memcpy(&f, p, 4);
        return double(f);
      }
      return t.format == SAMPLEFORMAT_INT ? double(int32_t(v)) : double(v);
    }
    default: {
      double d;
      std::memcpy(&d, p, 8);
      return d;
    }
  }
}

// Unsigned samples span their whole range. Signed and floating-point samples have no fixed
// white: floating point counts 0..1 when every value lies there (the usual convention),
// otherwise either kind is stretched from its smallest to its largest value, read in a first
// pass over the strips.
Result<Picture> tiff_sample_rows(TIFF* tif, TiffInput& src, uint32_t w, uint32_t h,
                                 const TiffSamples& t, TiffRows& rows) {
  const tmsize_t line_size = TIFFScanlineSize(tif);
  const size_t pixel = size_t(t.per_pixel) * (t.bits / 8);
  if (line_size <= 0 || size_t(line_size) < pixel * w) return err("cannot read TIFF pixels");
  std::vector<uint8_t> line(static_cast<size_t>(line_size));
  auto read = [&](uint32_t y) -> Status {
    if (TIFFReadScanline(tif, line.data(), y, 0) < 0)
      return err(src.error.empty() ? "cannot read TIFF pixels" : src.error);
    return ok_status();
  };
  double lo = 0, hi = t.format == SAMPLEFORMAT_UINT ? std::ldexp(1.0, t.bits) - 1 : 1;
  if (t.format != SAMPLEFORMAT_UINT) {
    double mn = INFINITY, mx = -INFINITY;
    for (uint32_t y = 0; y < h; ++y) {
      if (Status s = read(y); !s) return std::move(s).take_error();
      for (uint32_t x = 0; x < w; ++x)
        for (uint32_t c = 0; c < t.colors; ++c) {
          const double v = tiff_sample(t, line.data() + x * pixel + c * (t.bits / 8));
          if (!std::isfinite(v)) continue;
          mn = std::min(mn, v);
          mx = std::max(mx, v);
        }
    }
    const bool unit = t.format == SAMPLEFORMAT_IEEEFP && mn >= 0 && mx <= 1;
    if (!unit && mn < mx) std::tie(lo, hi) = std::pair(mn, mx);
  }
  const double scale = 255.0 / (hi - lo);
  auto eight = [&](const uint8_t* p) {
    const double v = tiff_sample(t, p);
    if (!std::isfinite(v)) return uint8_t(v > 0 ? 255 : 0);
    return uint8_t(std::clamp((v - lo) * scale, 0.0, 255.0) + 0.5);
  };
  for (uint32_t y = 0; y < h; ++y) {
    if (Status s = read(y); !s) return std::move(s).take_error();
    uint8_t* d = rows.row();
    for (uint32_t x = 0; x < w; ++x, d += 3) {
      const uint8_t* p = line.data() + x * pixel;
      uint8_t v[4];
      for (uint32_t c = 0; c < t.colors; ++c) v[c] = eight(p + c * (t.bits / 8));
      if (t.colors == 1) {
        const uint8_t g = t.photometric == PHOTOMETRIC_MINISWHITE ? uint8_t(255 - v[0]) : v[0];
        d[0] = d[1] = d[2] = g;
      } else if (t.colors == 3) {
        d[0] = v[0], d[1] = v[1], d[2] = v[2];
      } else {
        // Ink amounts: 0 is no ink.
        const unsigned k = 255u - v[3];
        for (int c = 0; c < 3; ++c) d[c] = uint8_t(((255u - v[c]) * k + 127) / 255);
      }
    }
    rows.done();
  }
  return rows.take();
}

// Rows come back in the order they are stored: the Orientation tag is applied once, by the
// caller, like any EXIF orientation. With a `prefit_box`, a picture whose longer side exceeds
// kPrefitAbove goes band by band into the row-by-row pre-fit instead of a full-size picture.
// With a `halve_within`, a picture above it (up to kMaxHeifPixels) is reduced by halves until
// it is within.
Result<Picture> decode_tiff_input(TiffInput& src, uint32_t prefit_box, uint64_t halve_within = 0) {
  TiffOptions opts(TIFFOpenOptionsAlloc());
  if (!opts) return err("out of memory");
  TIFFOpenOptionsSetErrorHandlerExtR(opts.get(), tiff_on_error, &src);
  TIFFOpenOptionsSetWarningHandlerExtR(opts.get(), tiff_on_warning, &src);
  TIFFOpenOptionsSetMaxSingleMemAlloc(opts.get(), tmsize_t(kMaxPixels) * 8);
  auto fail = [&src](const char* fallback) {
    return err(src.error.empty() ? std::string(fallback) : src.error);
  };
  TiffHandle tif(TIFFClientOpenExt("image", "rm", &src, tiff_read, tiff_write, tiff_seek,
                                   tiff_close, tiff_size, tiff_map, tiff_unmap, opts.get()));
  if (!tif) return fail("not a TIFF file");
  uint32_t w = 0, h = 0;
  TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h);
  if (w == 0 || h == 0) return fail("TIFF has no pixels");
  if (Status s = check_budget(w, h, halve_within > 0 ? kMaxHeifPixels : kMaxPixels); !s)
    return std::move(s).take_error();
  const uint32_t halving = halve_within > 0 ? shrink_within(w, h, halve_within) : 1;
  char emsg[1024] = {};
  TIFFRGBAImage img;
  const bool rgba =
      TIFFRGBAImageOK(tif.get(), emsg) && TIFFRGBAImageBegin(&img, tif.get(), 0, emsg);
  std::unique_ptr<TIFFRGBAImage, RgbaImageEnd> end(rgba ? &img : nullptr);
  // Samples the RGBA reader refuses (16-bit CMYK, 32-bit and floating-point ones) are read as
  // they are stored; any other refusal keeps its text.
  std::optional<TiffSamples> samples;
  if (!rgba) samples = tiff_samples_layout(tif.get());
  if (!rgba && !samples) return err(emsg);
  try {
    TiffRows rows(w, h, prefit_box, halving);
    if (rgba) return tiff_rgba_rows(tif.get(), src, img, w, h, rows);
    return tiff_sample_rows(tif.get(), src, w, h, *samples, rows);
  } catch (const std::bad_alloc&) {
    return err("out of memory");
  }
}

Result<Picture> decode_tiff(std::span<const uint8_t> bytes, uint32_t prefit_box = 0) {
  TiffInput src{bytes};
  src.size = bytes.size();
  return decode_tiff_input(src, prefit_box);
}

// A TIFF from the file, read as libtiff asks: only a strip or tile band and the picture made
// of it are held.
Result<Picture> decode_tiff_from_file(const std::filesystem::path& path, uint32_t prefit_box,
                                      uint64_t halve_within) {
  auto opened = open_picture_file(path);
  if (!opened) return std::move(opened).take_error();
  const UniqueFd& fd = opened->fd;
  TiffInput src;
  src.fd = fd.get();
  src.size = toff_t(opened->size);
  return decode_tiff_input(src, prefit_box, halve_within);
}

// The generic path's TIFF decoding: pre-fitted when it is large.
Result<Picture> decode_tiff_file_prefit(const std::filesystem::path& path) {
  return decode_tiff_from_file(path, kPrefitBox, 0);
}

// --- HEIF ------------------------------------------------------------------------------------

void init_heif_once() {
  static std::once_flag once;
  std::call_once(once, [] { heif_init(nullptr); });
}

using HeifContext = CHandle<heif_context, heif_context_free>;
using HeifImageHandle = CHandle<heif_image_handle, heif_image_handle_release>;
using HeifImage = CHandle<heif_image, heif_image_release>;

}  // namespace

uint32_t scaled_side(uint32_t side, uint32_t shrink) {
  return uint32_t((uint64_t(side) + shrink - 1) / shrink);
}

uint32_t shrink_within(uint32_t width, uint32_t height, uint64_t limit) {
  uint32_t shrink = 1;
  while (uint64_t(scaled_side(width, shrink)) * scaled_side(height, shrink) > limit) shrink *= 2;
  return shrink;
}

Result<Picture> decode_tiff_file(const std::filesystem::path& path, uint64_t within) {
  return decode_tiff_from_file(path, 0, std::max<uint64_t>(within, 1));
}

Status check_budget(uint64_t width, uint64_t height, uint64_t limit) {
  if (width * height <= limit) return ok_status();
  return err(budget_text(width, height, limit));
}

Format format_from_extension(std::string_view ext) {
  if (ext == "jpg" || ext == "jpeg") return Format::Jpeg;
  if (ext == "png") return Format::Png;
  if (ext == "gif") return Format::Gif;
  if (ext == "webp") return Format::Webp;
  if (ext == "tif" || ext == "tiff") return Format::Tiff;
  return Format::Unknown;
}

Format format_from_content(std::span<const uint8_t> b) {
  if (has_prefix(b, "\xFF\xD8\xFF", 3)) return Format::Jpeg;
  if (has_prefix(b, "\x89PNG\r\n\x1A\n", 8)) return Format::Png;
  if (has_prefix(b, "GIF87a", 6) || has_prefix(b, "GIF89a", 6)) return Format::Gif;
  if (b.size() >= 12 && has_prefix(b, "RIFF", 4) && std::memcmp(&b[8], "WEBP", 4) == 0)
    return Format::Webp;
  if (has_prefix(b, "II*\0", 4) || has_prefix(b, "MM\0*", 4)) return Format::Tiff;
  return Format::Unknown;
}

Result<std::vector<uint8_t>> read_file(const std::filesystem::path& path) {
  auto opened = open_picture_file(path);
  if (!opened) return std::move(opened).take_error();
  std::vector<uint8_t> data;
  data.reserve(size_t(opened->size));
  if (Status s = read_to_end(opened->fd.get(), data); !s) return std::move(s).take_error();
  return data;
}

Result<Picture> decode_as(Format format, std::span<const uint8_t> bytes) {
  switch (format) {
    case Format::Jpeg:
      return decode_jpeg_full(bytes);
    case Format::Png:
      return decode_png(bytes);
    case Format::Gif:
      return decode_gif(bytes);
    case Format::Webp:
      return decode_webp(bytes);
    case Format::Tiff:
      return decode_tiff(bytes);
    case Format::Unknown:
      break;
  }
  return err("the image format could not be determined");
}

Result<Picture> decode_sniffed(std::span<const uint8_t> bytes) {
  return decode_as(format_from_content(bytes), bytes);
}

Picture prefit(Picture pic) {
  if (std::max(pic.width, pic.height) > kPrefitAbove)
    return resample::fit_within(std::move(pic), kPrefitBox, resample::Filter::Triangle);
  return pic;
}

std::string unsupported_extension_text(std::string_view ext) {
  if (ext.empty()) return "Failed to open image: the file has no extension";
  return "Failed to open image: the image format \"" + std::string(ext) + "\" is not supported";
}

Result<Picture> decode_generic(std::span<const uint8_t> bytes, std::string_view ext) {
  const Format format = format_from_extension(ext);
  if (format == Format::Unknown) return err(unsupported_extension_text(ext));
  // A TIFF is pre-fitted band by band (the same pixels), without a full-size picture.
  auto pic = format == Format::Tiff ? decode_tiff(bytes, kPrefitBox) : decode_as(format, bytes);
  if (!pic) return err("Failed to open image: " + pic.error());
  return prefit(std::move(*pic));
}

Result<Picture> decode_generic_file(const std::filesystem::path& path, std::string_view ext) {
  const Format format = format_from_extension(ext);
  if (format != Format::Png && format != Format::Tiff) {
    auto bytes = read_file(path);
    if (!bytes) return err("Failed to open image: " + bytes.error());
    return decode_generic(*bytes, ext);
  }
  auto pic = format == Format::Png ? decode_png_file_prefit(path) : decode_tiff_file_prefit(path);
  if (!pic) return err("Failed to open image: " + pic.error());
  // Interlaced PNGs come at full size.
  return prefit(std::move(*pic));
}

Result<ScaledPicture> decode_webp_scaled(std::span<const uint8_t> bytes, uint32_t shrink) {
  auto hd = webp_header(bytes);
  if (!hd) return std::move(hd).take_error();
  return decode_webp_whole(bytes, *hd, shrink);
}

Result<ScaledPicture> decode_webp_file(
    const std::filesystem::path& path,
    const std::function<uint32_t(uint32_t, uint32_t)>& pick_shrink) {
  auto opened = open_picture_file(path);
  if (!opened) return std::move(opened).take_error();
  const int fd = opened->fd.get();
  std::vector<uint8_t> data(size_t(std::min<uint64_t>(opened->size, 1 << 16)));
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = read_some(fd, data.data() + got, data.size() - got);
    if (n < 0) return err(std::strerror(errno));
    if (n == 0) break;
    got += size_t(n);
  }
  data.resize(got);
  auto hd = webp_header(data);
  // Chunks before the picture's own (a large colour profile, say) need more than the first
  // piece: the header is then read from the whole file.
  if (!hd && got == (1 << 16)) {
    data.reserve(size_t(opened->size));
    if (Status s = read_to_end(fd, data); !s) return std::move(s).take_error();
    hd = webp_header(data);
  }
  if (!hd) return std::move(hd).take_error();
  const uint32_t shrink = std::max(1u, pick_shrink(hd->width, hd->height));
  if (hd->lossy && !hd->animated && shrink > 1 && data.size() == got) {
    data.resize(1 << 16);
    return decode_webp_pieces(fd, data, got, *hd, shrink);
  }
  data.reserve(size_t(opened->size));
  if (Status s = read_to_end(fd, data); !s) return std::move(s).take_error();
  return decode_webp_whole(data, *hd, shrink);
}

Result<JpegSize> jpeg_size(std::span<const uint8_t> bytes) {
  TjHandle h(tjInitDecompress());
  if (!h) return err(std::string("JPEG header error: ") + tjGetErrorStr2(nullptr));
  auto hd = read_jpeg_header(h.get(), bytes);
  if (!hd) return err("JPEG header error: " + hd.error());
  if (hd->width <= 0 || hd->height <= 0) return err("No JPEG header info");
  return JpegSize{uint32_t(hd->width), uint32_t(hd->height)};
}

Result<Picture> decode_jpeg_scaled(std::span<const uint8_t> bytes, uint32_t denominator) {
  TjHandle h(tjInitDecompress());
  if (!h) return err(std::string("JPEG header error: ") + tjGetErrorStr2(nullptr));
  auto hd = read_jpeg_header(h.get(), bytes);
  if (!hd) return err("JPEG header error: " + hd.error());
  if (hd->width <= 0 || hd->height <= 0) return err("No JPEG header info");
  if (Status s = check_budget(hd->width, hd->height, kMaxScaledJpegPixels); !s)
    return err("Failed to open image: " + s.error());
  if (is_cmyk(hd->colorspace)) return decode_generic(bytes, "jpg");
  const tjscalingfactor scale{1, int(denominator)};
  if (scale.denom != 1) {
    int n = 0;
    const tjscalingfactor* factors = tjGetScalingFactors(&n);
    bool offered = false;
    for (int i = 0; factors && i < n; ++i)
      offered |= factors[i].num == scale.num && factors[i].denom == scale.denom;
    if (!offered)
      return err("JPEG scale error: the decoder does not offer the scale 1/" +
                 std::to_string(scale.denom));
  }
  const uint32_t w = uint32_t(TJSCALED(hd->width, scale));
  const uint32_t hgt = uint32_t(TJSCALED(hd->height, scale));
  if (Status s = check_budget(w, hgt); !s) return err("Failed to open image: " + s.error());
  const bool gray = hd->colorspace == TJCS_GRAY;
  Picture pic;
  try {
    pic = picture::make(w, hgt, gray ? 1 : 3);
  } catch (const std::bad_alloc&) {
    return err(gray ? "Failed to create grayscale image from JPEG pixels"
                    : "Failed to create RGB image from JPEG pixels");
  }
  if (Status s = jpeg_pixels(h.get(), bytes, pic, gray ? TJPF_GRAY : TJPF_RGB); !s)
    return err("JPEG decode error: " + s.error());
  return pic;
}

namespace {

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
