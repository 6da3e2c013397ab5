// sqlite-vec, loaded once from its prebuilt library and registered as an automatic extension,
// so every connection the process opens has vec0 and the vec_* functions.
#pragma once

#include "base/result.h"

namespace korvo::vec {

// Idempotent. The library stays loaded for the life of the process.
Status register_auto_extension();

}  // namespace korvo::vec
