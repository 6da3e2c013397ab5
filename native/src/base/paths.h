// The program's own folders.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace korvo::paths {

// The folder that holds the running executable.
std::filesystem::path executable_dir();

// $XDG_DATA_HOME/com.dx5.korvo, or ~/.local/share/com.dx5.korvo; not created here.
Result<std::filesystem::path> resolve_data_dir();

// Creates `dir` (mode 0700) and its missing parents; an existing directory is left as it is.
Status create_private_dir(const std::filesystem::path& dir);

// resources/ beside the program (KORVO_RESOURCE_DIR overrides it).
std::filesystem::path resource_dir();

}  // namespace korvo::paths
