// The program's own folders.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace korvo::paths {

// The folder that holds the running executable.
std::filesystem::path executable_dir();

// $XDG_DATA_HOME/com.dx5.korvo, or ~/.local/share/com.dx5.korvo; not created here.
Result<std::filesystem::path> resolve_data_dir();

// resources/ beside the program (KORVO_RESOURCE_DIR overrides it).
std::filesystem::path resource_dir();

}  // namespace korvo::paths
