// Reading an open folder entry by entry: the one loop the fs plugin's listing and the start-up
// rescan share.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string_view>

#include "base/handles.h"

namespace korvo::listing {

enum class Kind { Folder, File, Link, Other };

struct Entry {
  std::string_view name;
  Kind kind;
  // A regular file's own status (never a link's target), when it was asked for and the file was
  // still a regular file when it was read; a file replaced or removed meanwhile has none.
  const struct stat* status;
};

// Calls `each` for every entry of the open folder `dir` (taken over) in the folder's order,
// skipping "." and ".." and names that are not UTF-8 (they cannot be named in JSON text). With
// `file_status`, each regular file carries its status. 0, or the errno that stopped the reading.
int read(UniqueFd dir, bool file_status, const std::function<void(const Entry&)>& each);

}  // namespace korvo::listing
