// The program's identity: its name, the identifier that names its data folder, its version.
#pragma once

namespace korvo::product {

inline constexpr const char* kName = "Korvo";
inline constexpr const char* kIdentifier = "com.dx5.korvo";
inline constexpr const char* kVersion = KORVO_VERSION;

}  // namespace korvo::product
