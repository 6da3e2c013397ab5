/*
 * Decides whether a path or URL falls inside a set of allow patterns, and keeps a list of granted
 * folders in memory and in a JSON file. A path pattern is first split into a literal base and a
 * glob; PathScope then tests a path twice, once as given and once as resolved on disk. URL
 * patterns are compared as text with an already parsed URL. GrantedFolders guards its list and
 * file name with one shared mutex, and a grant reaches the disk only after load has named the
 * file.
 */
#include "host/scope.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/file_write.h"
#include "base/handles.h"
#include "base/log.h"
#include "base/os_error.h"

namespace korvo::host::scope {
namespace {

constexpr const char* kLog = "korvo_lib::host::scope";

// "*" within one component: any run of characters.
bool match_component(std::string_view glob, std::string_view name) {
  // Greedy scan with one point of return: `star` is the last "*" seen and `mark` the place in the
  // name where its run ends. For "a*c" on "abcc" the first "c" matches too early, so the run grows
  // to "bc" and the last "c" fits.
  size_t g = 0, n = 0, star = std::string_view::npos, mark = 0;
  while (n < name.size()) {
    if (g < glob.size() && glob[g] == '*') {
      star = g++;
      mark = n;
    } else if (g < glob.size() && glob[g] == name[n]) {
      ++g;
      ++n;
    } else if (star != std::string_view::npos) {
      g = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (g < glob.size() && glob[g] == '*') ++g;
  // Leftover stars match an empty run; any other leftover glob text is a mismatch.
  return g == glob.size();
}

// Compares the parts from `gi` and `pi` onwards, recursing one glob part at a time. Each "**"
// tries every possible split, so several of them in one glob multiply the work.
bool match_parts(const std::vector<std::string_view>& g, size_t gi,
                 const std::vector<std::string_view>& p, size_t pi) {
  if (gi == g.size()) return pi == p.size();
  if (g[gi] == "**") {
    // `k` runs up to p.size() inclusive, so "**" may take nothing or everything: the parts "a",
    // "**" also match the lone part "a".
    for (size_t k = pi; k <= p.size(); ++k)
      if (match_parts(g, gi + 1, p, k)) return true;
    return false;
  }
  if (pi == p.size()) return false;
  return match_component(g[gi], p[pi]) && match_parts(g, gi + 1, p, pi + 1);
}

std::string lower(std::string s) {
  // tolower is undefined for negative values, hence the cast to unsigned char first.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// "**" matches any run of characters; "*" too, but never across "/" when `slash_stops`.
bool match_text(std::string_view g, std::string_view t, bool slash_stops) {
  while (!g.empty() && g[0] != '*') {
    if (t.empty() || g[0] != t[0]) return false;
    g.remove_prefix(1);
    t.remove_prefix(1);
  }
  if (g.empty()) return t.empty();
  // Must be read before the run of stars is stripped, since it depends on the second one.
  bool crosses = !slash_stops || (g.size() > 1 && g[1] == '*');
  while (!g.empty() && g[0] == '*') g.remove_prefix(1);
  for (size_t k = 0; k <= t.size(); ++k) {
    if (match_text(g, t.substr(k), slash_stops)) return true;
    if (k < t.size() && !crosses && t[k] == '/') return false;
  }
  return false;
}

}  // namespace

bool glob_match_components(std::string_view glob, std::string_view rel) {
  return match_parts(grant::split_components(glob), 0, grant::split_components(rel), 0);
}

std::string home_dir() {
  // A relative or empty HOME is passed over; with no password entry either, the result is an empty
  // string.
  if (const char* home = std::getenv("HOME"); home && *home == '/') return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

std::optional<PathPattern> expand_pattern(const std::string& pattern, const Bases& bases) {
  struct Var {
    std::string_view name;
    const std::string* folder;
  };
  const Var vars[] = {
      {"$APPDATA", &bases.app_data}, {"$HOME", &bases.home}, {"$RESOURCE", &bases.resource}};
  for (const auto& v : vars) {
    if (pattern.rfind(v.name, 0) != 0) continue;
    std::string_view rest = std::string_view(pattern).substr(v.name.size());
    // The name must end at a "/" or at the end of the pattern, so "$HOMEX/a" is not taken for
    // "$HOME" and ends up refused.
    if (!rest.empty() && rest[0] != '/') continue;
    auto base = normalize_absolute(*v.folder);
    if (!base) return std::nullopt;
    return PathPattern{*base, std::string(rest.empty() ? "" : rest.substr(1))};
  }
  // An absolute pattern keeps its whole text as the glob below "/", so stars work in any part of
  // it. Anything else is refused.
  if (!pattern.empty() && pattern[0] == '/') return PathPattern{"/", pattern.substr(1)};
  return std::nullopt;
}

void PathScope::allow(PathPattern p) {
  patterns_.push_back(std::move(p));
}

bool PathScope::matches(const std::string& path) const {
  for (const auto& p : patterns_) {
    // This test has to come first, because substr throws when the path is shorter than the base.
    if (!grant::within(path, p.base)) continue;
    // The base "/" already ends in the separator; other bases leave one to strip. "/a/b/c" under
    // "/a" leaves "/b/c", then "b/c".
    std::string_view rel = std::string_view(path).substr(p.base == "/" ? 1 : p.base.size());
    if (!rel.empty() && rel[0] == '/') rel.remove_prefix(1);
    if (glob_match_components(p.glob, rel)) return true;
  }
  return false;
}

bool PathScope::allows(const std::string& normalized, Follow follow) const {
  // Paths that no pattern covers are turned down before any symlinks are resolved.
  if (!matches(normalized)) return false;
  std::string real = resolve_existing(normalized, follow);
  return real == normalized || matches(real);
}

std::optional<Located> PathScope::locate(const std::string& normalized, Follow follow) const {
  if (!matches(normalized)) return std::nullopt;
  std::string real = resolve_existing(normalized, follow);
  // The longest base holding the real location, so the kernel walks the shortest way beneath it.
  const PathPattern* best = nullptr;
  for (const auto& p : patterns_) {
    if (!grant::within(real, p.base)) continue;
    std::string_view rel = std::string_view(real).substr(p.base == "/" ? 1 : p.base.size());
    if (!rel.empty() && rel[0] == '/') rel.remove_prefix(1);
    // A longer base whose glob refuses the path must not win. With "**" under "/a" and "*.jpg"
    // under "/a/b", the file "/a/b/c.txt" is located as "b/c.txt" beneath "/a".
    if (!glob_match_components(p.glob, rel)) continue;
    if (!best || p.base.size() > best->base.size()) best = &p;
  }
  if (!best) return std::nullopt;
  std::string rel = real.substr(best->base == "/" ? 1 : best->base.size());
  if (!rel.empty() && rel[0] == '/') rel.erase(0, 1);
  return Located{best->base, rel};
}

bool url_matches(const std::string& pattern, const net::ParsedUrl& url) {
  auto colon = pattern.find(':');
  if (colon == std::string::npos) return false;
  // Only the pattern is lowered here, so the parsed URL must carry its scheme in lower case
  // already.
  if (lower(pattern.substr(0, colon)) != url.scheme) return false;
  std::string_view rest = std::string_view(pattern).substr(colon + 1);
  if (rest.substr(0, 2) != "//") {
    // An opaque pattern such as "mailto:*" also covers hierarchical URLs of its scheme.
    std::string whole = url.hierarchical ? "//" + url.authority + url.path : url.path;
    return match_text(rest, whole, false);
  }
  if (!url.hierarchical) return false;
  rest.remove_prefix(2);
  auto slash = rest.find('/');
  // Without a slash, substr(0, npos) takes all the remaining text as the host.
  std::string host_glob = lower(std::string(rest.substr(0, slash)));
  if (slash == std::string_view::npos) {
    // "scheme://*": any host, any path; "scheme://host": that host, any path.
    return match_text(host_glob, url.authority, false);
  }
  return match_text(host_glob, url.authority, false) &&
         match_text(rest.substr(slash), url.path, true);
}

// One matching pattern is enough, and an empty list allows nothing.
bool url_allowed(const std::vector<std::string>& patterns, const net::ParsedUrl& url) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const std::string& p) { return url_matches(p, url); });
}

// --- Granted folders -----------------------------------------------------------------------------

Status GrantedFolders::load(const std::filesystem::path& file) {
  std::unique_lock lock(mutex_);
  // Set before anything can fail, so later grants are written to this file even when its present
  // content is rejected.
  file_ = file;
  folders_.clear();
  std::ifstream in(file, std::ios::binary);
  if (!in) return ok_status();  // no record yet
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions off, bad JSON yields a discarded value, which the is_object test below
  // catches.
  nlohmann::json doc = nlohmann::json::parse(text.str(), nullptr, false);
  if (!doc.is_object() || !doc.contains("folders") || !doc["folders"].is_array())
    return err("the record of granted folders is malformed: " + file.string());
  for (const auto& entry : doc["folders"]) {
    // Entries that are not text or not usable as absolute paths are dropped without failing the
    // load.
    if (!entry.is_string()) continue;
    auto folder = normalize_absolute(entry.get<std::string>());
    if (folder && std::find(folders_.begin(), folders_.end(), *folder) == folders_.end())
      folders_.push_back(*folder);
  }
  return ok_status();
}

Status GrantedFolders::grant(const std::string& folder) {
  // Worked out before the lock is taken, so readers do not wait for it.
  const std::vector<std::string> forms = grant::forms_of(folder);
  if (forms.empty()) return err("not an absolute path: " + folder);
  std::unique_lock lock(mutex_);
  bool changed = false;
  for (const std::string& f : forms) {
    if (std::find(folders_.begin(), folders_.end(), f) != folders_.end()) continue;
    folders_.push_back(f);
    changed = true;
  }
  // Nothing is written when every form was already listed, or when no file has been named yet.
  if (!changed || file_.empty()) return ok_status();
  return save_locked();
}

std::vector<std::string> GrantedFolders::folders() const {
  std::shared_lock lock(mutex_);
  // Returns a copy, which the caller can go through after the lock is released.
  return folders_;
}

void GrantedFolders::clear() {
  std::unique_lock lock(mutex_);
  folders_.clear();
  file_.clear();
}

// The caller must already hold mutex_; locking it again here would be undefined, as a shared_mutex
// is not recursive.
Status GrantedFolders::save_locked() const {
  nlohmann::json doc = {{"version", 1}, {"folders", folders_}};
  // By default dump throws on text that is not valid UTF-8, which a folder name may contain; this
  // handler substitutes the replacement character instead.
  std::string text = doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  file_write::Outcome written = file_write::replace(file_, text, {file_write::Sync::file, 0600});
  if (!written) {
    const file_write::Failure& f = *written.failure;
    const std::string why = os_error(f.code);
    // A failed rename concerns the record itself; the other steps concern the temporary file, so
    // that is the name reported.
    switch (f.step) {
      case file_write::Step::sync:
        return err("failed to flush " + f.temp.string() + ": " + why);
      case file_write::Step::rename:
        return err("failed to replace " + file_.string() + ": " + why);
      default:
        return err("failed to write " + f.temp.string() + ": " + why);
    }
  }
  log::debug(kLog, "granted folders saved to " + file_.string());
  return ok_status();
}

GrantedFolders& granted() {
  // Built on the first call, which the language makes safe between threads.
  static GrantedFolders record;
  return record;
}

}  // namespace korvo::host::scope
