/*
 * Routes a picture to its format's decoder, by content in decode_sniffed and by extension in the
 * generic path. The generic path runs from the extension through the decoder to prefit, which
 * shrinks what is still large, and puts one prefix on its errors. The file variant streams PNG and
 * TIFF and hands the other formats, read whole, to the in-memory variant. shown_size stands apart:
 * it asks the header readers for a size and decodes nothing.
 */
#include "decode/decode.h"

#include <algorithm>

#include "decode/common.h"
#include "decode/resample.h"

namespace korvo::decode {

using picture::Picture;

Result<std::vector<uint8_t>> read_file(const std::filesystem::path& path) {
  auto opened = open_picture_file(path);
  if (!opened) return std::move(opened).take_error();
  std::vector<uint8_t> data;
  // The size was checked on opening, so this reserves at most kMaxFileBytes. It only spares
  // regrowth: read_to_end appends what the file really holds.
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
  // A longer side of exactly 2048 stays as it is, while 4000 x 3000 becomes 1024 x 768.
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
  // Refused before decode_as, whose own text for Unknown would not name the extension.
  if (format == Format::Unknown) return err(unsupported_extension_text(ext));
  // A TIFF is pre-fitted band by band (the same pixels), without a full-size picture.
  auto pic = format == Format::Tiff ? decode_tiff(bytes, kPrefitBox) : decode_as(format, bytes);
  if (!pic) return err("Failed to open image: " + pic.error());
  // A TIFF already fitted within 1024 is under the 2048 threshold, so it passes through unchanged.
  return prefit(std::move(*pic));
}

Result<Picture> decode_generic_file(const std::filesystem::path& path, std::string_view ext) {
  const Format format = format_from_extension(ext);
  // An unknown extension takes this branch too, so a file that cannot be read reports that before
  // the extension is refused.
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

std::optional<PictureSize> shown_size(exif::ByteReader& in, Container container,
                                      std::optional<uint32_t> orientation) {
  std::optional<PictureSize> size;
  switch (container) {
    case Container::Jpeg:
      size = jpeg_header_size(in);
      break;
    case Container::Png:
      size = png_header_size(in);
      break;
    case Container::Gif:
      size = gif_header_size(in);
      break;
    case Container::Webp:
      size = webp_header_size(in);
      break;
    case Container::Tiff:
      size = tiff_header_size(in);
      break;
    case Container::Heif: {
      // The format leaves the EXIF orientation aside.
      auto header = heif_header(in);
      // Returning here skips the swap below, which would turn the picture a second time.
      return header ? header->size : std::nullopt;
    }
    case Container::Unknown:
      break;
  }
  // Orientations 1 to 4 only mirror or half-turn, which keeps the sides. With 6, a stored 4000 x
  // 3000 is shown as 3000 x 4000.
  if (size && orientation && *orientation >= 5 && *orientation <= 8)
    std::swap(size->width, size->height);
  return size;
}

}  // namespace korvo::decode
