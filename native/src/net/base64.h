// Base64 with the standard alphabet and padding.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace korvo::net {

std::string base64_encode(std::string_view bytes);

// Canonical: standard alphabet, padding required, no blanks, zero spare bits; the empty text is
// the empty string. A fault is named as "Invalid symbol B, offset I.", "Invalid input length:
// N", "Invalid last symbol B, offset I." or "Invalid padding".
Result<std::string> base64_decode_canonical(std::string_view text);

// The same for settings that must hold something: "invalid Base64 text" for any fault and for
// the empty text.
Result<std::string> base64_decode(std::string_view text);

// Forgiving, for page-supplied bodies: characters outside the alphabet are skipped and decoding
// stops at the padding.
std::string base64_decode_loose(std::string_view text);

}  // namespace korvo::net
