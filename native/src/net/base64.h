// Base64 with the standard alphabet and padding.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace korvo::net {

std::string base64_encode(std::string_view bytes);

// Strict: standard alphabet, padding required, no blanks; "invalid Base64 text" otherwise.
Result<std::string> base64_decode(std::string_view text);

// Forgiving, for page-supplied bodies: characters outside the alphabet are skipped and decoding
// stops at the padding.
std::string base64_decode_loose(std::string_view text);

}  // namespace korvo::net
