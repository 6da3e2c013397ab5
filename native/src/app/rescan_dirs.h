// The start-up rescan's reading of directories: each directory listed and compared with its
// stored rows here, so that only what differs travels to the page instead of every entry and
// every row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/app_handle.h"
#include "base/result.h"
#include "db/db.h"

namespace korvo::app {

// The page's form of a file time in milliseconds since 1970 (UTC ISO 8601 with milliseconds,
// "2024-01-01T00:00:00.000Z"); nothing outside the years 0000-9999, which that form cannot hold.
std::optional<std::string> iso_time(int64_t millis);

// Reads `dirs`: first their stored rows, by `stored_sql` (the page's statement, bound to the
// JSON array of `dirs`; its columns parent path, path, modification time, size and whether the
// row is a folder, each directory's rows in their stored order), then each listing. Per
// directory, in order, either {"error": text} (the text a plain listing gives) or
//   "differing": the visible folders and regular files (as a listing with status gives them, in
//                listing order) that have no row of their kind, or files whose listed time is
//                known and differs from a stored one;
//   "folders":   the names of every visible folder listed, in listing order;
//   "files", "storedFolders": [path, modified, size] of each row no listed entry matched, in
//                stored order.
// Only directories inside the granted folders (where their links lead) are read.
CmdResult rescan_read_dirs(const AppHandle& app, db::DbState& db,
                           const std::vector<std::string>& dirs, const std::string& stored_sql);

}  // namespace korvo::app
