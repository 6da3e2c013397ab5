#include "decode/png.h"

#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <optional>

#include "base/os_error.h"
#include "decode/common.h"
#include "decode/resample.h"

namespace korvo::decode {

using picture::Picture;

namespace {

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
  // The input's length and how much of it libpng has taken.
  uint64_t size = 0;
  uint64_t taken = 0;
  // The input does not end with the end chunk: it may stop inside the pixel data. libpng reads
  // that data in pieces of 8 KiB and loses a piece that comes short, with every row in it, so
  // near the end of such an input it is read a byte at a time (`byte_reads`).
  bool cut = false;
  bool byte_reads = false;
  size_t packed_rowbytes = 0;  // a row as stored, before any transform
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
    job->taken += length;
    return;
  }
  while (length > 0) {
    if (job->ahead_pos == job->ahead_len) {
      ssize_t n = ::read(job->fd, job->ahead.data(), job->ahead.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        job->error = os_error(errno);
        png_error(png, job->error.c_str());
      }
      if (n == 0) png_error(png, "unexpected end of data");
      job->ahead_pos = 0;
      job->ahead_len = size_t(n);
    }
    const size_t take = std::min(length, job->ahead_len - job->ahead_pos);
    std::memcpy(data, job->ahead.data() + job->ahead_pos, take);
    job->ahead_pos += take;
    job->taken += take;
    data += take;
    length -= take;
  }
}

// The rule above, checked before each row: a row and a few of libpng's pieces before the end.
void png_near_cut(png_structp png, PngJob* job) {
  if (!job->cut || job->byte_reads) return;
  if (job->size - std::min(job->taken, job->size) > job->packed_rowbytes + 4 * 8192) return;
  png_set_compression_buffer_size(png, 1);
  job->byte_reads = true;
}

// Whether `last` (the input's final bytes) is the end chunk.
bool ends_with_end_chunk(std::span<const uint8_t> last) {
  static constexpr uint8_t kEnd[] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
  return last.size() >= sizeof kEnd &&
         std::memcmp(last.data() + last.size() - sizeof kEnd, kEnd, sizeof kEnd) == 0;
}

void png_on_error(png_structp png, png_const_charp message) {
  auto* job = static_cast<PngJob*>(png_get_error_ptr(png));
  if (job->error.empty()) job->error = message ? message : "PNG error";
  png_longjmp(png, 1);
}

void png_on_warning(png_structp, png_const_charp) {}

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
  job->packed_rowbytes = png_get_rowbytes(png, info);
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
        png_near_cut(png, job);
        png_read_row(png, job->row_pointers[y], nullptr);
        job->passes_begun = true;
      }
    }
    job->rows_read = height;
  } else if (job->shrink) {
    for (png_uint_32 y = 0; y < height; ++y) {
      png_near_cut(png, job);
      png_read_row(png, job->rows.data(), nullptr);
      drop_alpha(job->rows.data(), in_channels, job->line.data(), width);
      job->refused = !png_push_row(job);
      if (job->refused) png_error(png, "out of memory");
      job->rows_read = y + 1;
    }
  } else {
    for (png_uint_32 y = 0; y < height; ++y) {
      png_near_cut(png, job);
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

}  // namespace

Result<Picture> decode_png(std::span<const uint8_t> bytes) {
  auto job = std::make_unique<PngJob>();
  job->in = bytes;
  job->size = bytes.size();
  job->cut = !ends_with_end_chunk(bytes);
  return finish_png(*job);
}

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
  job->size = opened->size;
  uint8_t last[12] = {};
  const off_t at = off_t(std::max<uint64_t>(opened->size, sizeof last) - sizeof last);
  job->cut = ::pread(fd.get(), last, sizeof last, at) != ssize_t(sizeof last) ||
             !ends_with_end_chunk(last);
  return finish_png(*job);
}

std::optional<PictureSize> png_header_size(exif::ByteReader& in) {
  uint8_t h[24];  // signature, the header chunk's length and type, width, height
  if (!in.read_at(0, h, sizeof h) || exif::be32(h + 8) != 13 || std::memcmp(h + 12, "IHDR", 4) != 0)
    return std::nullopt;
  const PictureSize size{exif::be32(h + 16), exif::be32(h + 20)};
  // The format caps each side at 2^31 - 1.
  if (size.width == 0 || size.height == 0 || size.width > 0x7FFFFFFFu || size.height > 0x7FFFFFFFu)
    return std::nullopt;
  return size;
}

}  // namespace korvo::decode
