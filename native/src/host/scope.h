// Scopes: which paths and addresses a granted plugin operation may touch, and the folders the
// user picked, which widen the file-system scope and are kept across restarts.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/grant.h"
#include "base/handles.h"
#include "base/result.h"
#include "net/url.h"

namespace korvo::host::scope {

// --- Paths ---------------------------------------------------------------------------------------

// The grant decision's path forms, which the scope shares.
using grant::Follow;
using grant::normalize_absolute;
using grant::resolve_existing;

// Matches a relative glob ("**", "*", "*.jpg", "a/**") against a relative path, component by
// component: "**" matches any number of components (none included), "*" any run of characters
// within one component. Case-sensitive; no other character is special.
bool glob_match_components(std::string_view glob, std::string_view rel);

// The folders that "$APPDATA", "$HOME" and "$RESOURCE" stand for.
struct Bases {
  std::string app_data;
  std::string home;
  std::string resource;
};

// The process's home folder ($HOME, else the password database).
std::string home_dir();

// One allow pattern: a literal base folder and a glob below it (the base is never a pattern,
// so a folder named "*" is only itself).
struct PathPattern {
  std::string base;  // normalised absolute folder
  std::string glob;  // relative glob; "**" for a granted folder
};

// "$APPDATA/**" and the like, expanded; nothing for a pattern whose variable has no folder.
std::optional<PathPattern> expand_pattern(const std::string& pattern, const Bases& bases);

using grant::Located;

class PathScope {
 public:
  void allow(PathPattern p);
  // Allows `path` (normalised) when a pattern matches it lexically and, when symlinks lead
  // elsewhere, its real location matches a pattern too.
  bool allows(const std::string& normalized, Follow follow) const;
  // The real location of an allowed path; nothing when it is not allowed.
  std::optional<Located> locate(const std::string& normalized, Follow follow) const;

 private:
  bool matches(const std::string& path) const;
  std::vector<PathPattern> patterns_;
};

// --- URLs ----------------------------------------------------------------------------------------

// Patterns: "scheme://host/pathglob", "scheme://*" (any host and path) or "scheme:*" (an opaque
// URL such as mailto:). In a host "*" matches any characters; in a path "**" matches anything
// and "*" anything but "/". Schemes and hosts compare without case, paths with case.
bool url_matches(const std::string& pattern, const net::ParsedUrl& url);
bool url_allowed(const std::vector<std::string>& patterns, const net::ParsedUrl& url);

// --- Granted folders -----------------------------------------------------------------------------

// Folders the user picked in the folder dialog, each granted with everything below it. The
// record lives in a file of the data directory, rewritten atomically on every change.
class GrantedFolders {
 public:
  // Uses `file` as the record from now on and loads it; a missing file is an empty record, an
  // unreadable or malformed one is reported and treated as empty (it is rewritten on the next
  // grant).
  Status load(const std::filesystem::path& file);
  // Adds a folder (an absolute path; its real location is granted too) and saves the record.
  Status grant(const std::string& folder);
  std::vector<std::string> folders() const;
  void clear();  // forgets everything in memory (tests)

 private:
  Status save_locked() const;
  mutable std::shared_mutex mutex_;
  std::filesystem::path file_;
  std::vector<std::string> folders_;
};

// The process's record, shared by the dialog, the capability and the file-system plugin.
GrantedFolders& granted();

}  // namespace korvo::host::scope
