/*
 * Hashes a picture by its brightness gradients: it is reduced to a small gray square and each bit
 * records whether one pixel is darker than its neighbour. The byte and command forms both end in
 * phash_of_picture.
 */
#include "ai/phash.h"

#include "decode/decode.h"
#include "decode/resample.h"

namespace korvo::ai {

PHash phash_of_picture(const picture::Picture& pic) {
  picture::Picture gray = picture::to_luma(pic);
  // The double-gradient hash of size 8 compares neighbours in an (8/2 + 1)-square reduction.
  constexpr uint32_t kSide = 5;
  picture::Picture v = resample::resize(gray, kSide, kSide, resample::Filter::Lanczos3);
  auto at = [&v](uint32_t r, uint32_t c) { return v.pixels[size_t(r) * kSide + c]; };
  PHash hash{};
  unsigned bit = 0;
  auto push = [&](bool set) {
    // Bits fill each byte from the lowest up: bit 9 is bit 1 of byte 1.
    if (set) hash[bit / 8] |= uint8_t(1u << (bit % 8));
    ++bit;
  };
  // Five rows of 4 comparisons give bits 0 to 19, and the columns below give 20 to 39, filling the
  // 5 bytes exactly. Equal neighbours give 0.
  for (uint32_t r = 0; r < kSide; ++r)
    for (uint32_t c = 0; c + 1 < kSide; ++c) push(at(r, c) < at(r, c + 1));
  for (uint32_t c = 0; c < kSide; ++c)
    for (uint32_t r = 0; r + 1 < kSide; ++r) push(at(r, c) < at(r + 1, c));
  return hash;
}

Result<PHash> phash_of_bytes(std::span<const uint8_t> image_bytes) {
  auto pic = decode::decode_sniffed(image_bytes);
  if (!pic) return err("Failed to decode image: " + pic.error());
  return phash_of_picture(*pic);
}

CmdResult ai_phash(const std::vector<uint8_t>& image_bytes) {
  auto hash = phash_of_bytes(image_bytes);
  if (!hash) return std::move(hash).take_error();
  return nlohmann::json(std::vector<uint8_t>(hash->begin(), hash->end()));
}

}  // namespace korvo::ai
