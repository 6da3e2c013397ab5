// Small text helpers shared by modules.
#pragma once

#include <string_view>

namespace korvo::text {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s);

}  // namespace korvo::text
