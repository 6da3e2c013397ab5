// WebP through libwebp: stills, the first frame of an animation, and reduced decoding by the
// decoder's own scaler.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>

#include "base/result.h"
#include "decode/common.h"
#include "decode/exif_input.h"
#include "decode/picture.h"

namespace korvo::decode {

// Full size; an animation by its composed first frame. Errors are the decoder's text.
Result<picture::Picture> decode_webp(std::span<const uint8_t> bytes);

// A WebP decoded at 1/`shrink` of its size, each side rounded up, by the decoder's own scaler;
// an animation by its first frame when that frame covers the canvas and is opaque. Shrink 1,
// and any other animation (its composed first frame), give decode_webp's picture.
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

// The size its first chunk states (the extended header's canvas, or a lossy or lossless
// bitstream's frame), read without decoding; empty when it states none.
std::optional<PictureSize> webp_header_size(exif::ByteReader& in);

}  // namespace korvo::decode
