// The program's identity: its name, the identifier that names its data folder, its version.
#pragma once

#include "base/build_stamp.h"

namespace korvo::product {

inline constexpr const char* kName = "Korvo";
inline constexpr const char* kIdentifier = "com.dx5.korvo";
// Stamped by the build (base/build_stamp.cpp).
inline const char* version() {
  return stamp::version();
}

}  // namespace korvo::product
