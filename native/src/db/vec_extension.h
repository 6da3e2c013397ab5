// sqlite-vec, compiled into the program, registered as an automatic extension so every
// connection the process opens has vec0 and the vec_* functions.
#pragma once

#include "base/result.h"

namespace korvo::vec {

// Idempotent.
Status register_auto_extension();

}  // namespace korvo::vec
