// Decoders for JPEG (with reduced-scale decoding), PNG, GIF (first frame), WebP, TIFF and
// HEIF, all from bytes in memory and all bounded by a pixel budget so that a small file that
// claims a huge picture is refused before any pixel memory is taken.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "decode/picture.h"

namespace korvo::decode {

// Largest picture decoded at full size (width x height); covers 100-megapixel cameras.
constexpr uint64_t kMaxPixels = 120'000'000;
// Largest JPEG accepted by the reduced-scale path: the thumbnails decode those above 4096 pixels a
// side at 1/8, so they hold a sixty-fourth of that in memory.
constexpr uint64_t kMaxScaledJpegPixels = 4 * kMaxPixels;
// Largest file read into memory for decoding.
constexpr uint64_t kMaxFileBytes = 512ull << 20;
// The generic path fits pictures whose longer side exceeds kPrefitAbove within kPrefitBox.
constexpr uint32_t kPrefitAbove = 2048;
constexpr uint32_t kPrefitBox = 1024;

enum class Format { Jpeg, Png, Gif, Webp, Tiff, Unknown };

// The decoder for a lower-cased file extension.
Format format_from_extension(std::string_view ext);
// The format recognised from the first bytes.
Format format_from_content(std::span<const uint8_t> bytes);

// The whole file; the error is the operating system's text.
Result<std::vector<uint8_t>> read_file(const std::filesystem::path& path);

// Full-size decoding with the given decoder; the error is the decoder's own text.
Result<picture::Picture> decode_as(Format format, std::span<const uint8_t> bytes);

// Decoding with the format recognised from the content (full size).
Result<picture::Picture> decode_sniffed(std::span<const uint8_t> bytes);

// The generic path's pre-fit: a picture whose longer side exceeds kPrefitAbove fitted within
// kPrefitBox (triangle filter); any other picture as it is.
picture::Picture prefit(picture::Picture pic);

// "Failed to open image: " and why no decoder takes the extension.
std::string unsupported_extension_text(std::string_view ext);

// The generic path: the decoder chosen by extension, not content; pictures whose longer side
// exceeds 2048 are pre-fitted within 1024 x 1024 with the triangle filter. Errors are
// "Failed to open image: " and the cause.
Result<picture::Picture> decode_generic(std::span<const uint8_t> bytes, std::string_view ext);
// decode_generic of a file with the caller's extension. A PNG or TIFF is decoded as the file is
// read and a large one pre-fitted row by row (the same pixels), so neither the file nor the
// full-size picture is held in memory.
Result<picture::Picture> decode_generic_file(const std::filesystem::path& path,
                                             std::string_view ext);

// A WebP decoded at 1/`shrink` of its size, each side rounded up, by the decoder's own scaler;
// an animation by its first frame when that frame covers the canvas and is opaque. Shrink 1,
// and any other animation (its composed first frame), give decode_as(Format::Webp)'s picture.
struct ScaledPicture {
  picture::Picture picture;
  uint32_t shrink = 1;  // the shrink applied
};
Result<ScaledPicture> decode_webp_scaled(std::span<const uint8_t> bytes, uint32_t shrink);
// decode_webp_scaled of a file, with the shrink chosen by `pick_shrink` (width, height) once
// the header is read. A lossy still picture is fed to the decoder as the file is read, so the
// file is never held whole; a lossless one is read whole, as its decoder keeps a full-size
// picture anyway and restarts on every piece. Errors are the cause alone.
Result<ScaledPicture> decode_webp_file(
    const std::filesystem::path& path,
    const std::function<uint32_t(uint32_t, uint32_t)>& pick_shrink);

// A JPEG's size as its header states it. Errors are "JPEG header error: " and the cause, or
// "No JPEG header info" for a picture without pixels.
struct JpegSize {
  uint32_t width = 0;
  uint32_t height = 0;
};
Result<JpegSize> jpeg_size(std::span<const uint8_t> bytes);

// The reduced-scale JPEG path: decoded at 1/`scale` (1, 2, 4 or 8) by the reduced inverse DCT,
// for pictures of up to kMaxScaledJpegPixels. CMYK and YCCK pictures go through decode_generic.
Result<picture::Picture> decode_jpeg_scaled(std::span<const uint8_t> bytes, uint32_t scale);

// Largest HEIC/HEIF decoded whole when the caller reduces it straight from the decoder's output
// (decode_heif with a shrink): phone cameras of 200 megapixels (16320 x 12240). The decoder
// holds about 4.5 bytes a pixel meanwhile, so the image module runs one such decode at a time.
constexpr uint64_t kMaxHeifPixels = 256'000'000;

struct HeifSize {
  uint32_t width = 0;  // of the primary picture as shown (rotation applied)
  uint32_t height = 0;
};
Result<HeifSize> heif_size(std::span<const uint8_t> bytes);

// The primary picture of a HEIC/HEIF file with the container's rotation and mirroring applied,
// within kMaxPixels. With `shrink` > 1 it may have up to kMaxHeifPixels and comes reduced: each
// side divided by `shrink` and rounded up, every pixel the mean of its block of the decoder's
// output, so no full-size copy is made.
Result<picture::Picture> decode_heif(std::span<const uint8_t> bytes, uint32_t shrink = 1);

// The file's own thumbnail of the primary picture, when one has at least `min_side` pixels on
// its longer side and the primary's shape (within a pixel's rounding): its largest such,
// rotated and mirrored like the primary. Empty when there is none.
std::optional<Result<picture::Picture>> decode_heif_thumbnail(std::span<const uint8_t> bytes,
                                                              uint32_t min_side);

// A side divided by `shrink`, rounded up: the size a reduced decode gives.
uint32_t scaled_side(uint32_t side, uint32_t shrink);

// The power of two that brings width x height within `limit` pixels.
uint32_t shrink_within(uint32_t width, uint32_t height, uint64_t limit);

// A TIFF at full size, its rows as stored (the caller applies the Orientation tag), when it has
// at most `within` pixels; a larger one, of up to kMaxHeifPixels, reduced by halves until it is
// within, row by row, so neither the file nor a full-size picture is held. Errors are the cause
// alone.
Result<picture::Picture> decode_tiff_file(const std::filesystem::path& path,
                                          uint64_t within = kMaxPixels);

// "the picture of W x H pixels exceeds the decoding limit of N pixels" when over `limit`.
Status check_budget(uint64_t width, uint64_t height, uint64_t limit = kMaxPixels);

}  // namespace korvo::decode
