#include "app/rescan_dirs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/handles.h"
#include "base/paths.h"
#include "base/utf8.h"

namespace korvo::app {
namespace {

// Ordered, so each listed entry's members come in a plain listing's order.
using json = nlohmann::ordered_json;

constexpr int64_t kDayMillis = 86'400'000;
// 0000-01-01T00:00:00.000Z and 9999-12-31T23:59:59.999Z.
constexpr int64_t kFirstMillis = -62'167'219'200'000;
constexpr int64_t kLastMillis = 253'402'300'799'999;

std::string os_error(int e) {
  return std::error_code(e, std::generic_category()).message();
}

int64_t millis(const timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

std::string join(const std::string& dir, std::string_view name) {
  std::string path = dir;
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

// What a value means as a condition in the page's code (where a row's cells are tested).
bool truthy(const json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<int64_t>() != 0;
  if (v.is_number_unsigned()) return v.get<uint64_t>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return true;
}

// One stored row of a directory.
struct Row {
  const json* path;
  const json* modified;
  const json* size;
  bool matched = false;
};

struct StoredDir {
  std::vector<Row> files;
  std::vector<Row> folders;
};

// The rows of a kind by path; only text paths can match a listed entry.
std::unordered_map<std::string_view, Row*> by_path(std::vector<Row>& rows) {
  std::unordered_map<std::string_view, Row*> index;
  index.reserve(rows.size());
  for (Row& row : rows)
    if (row.path->is_string()) index.emplace(row.path->get_ref<const std::string&>(), &row);
  return index;
}

json unmatched(const std::vector<Row>& rows) {
  json out = json::array();
  for (const Row& row : rows)
    if (!row.matched) out.push_back(json::array({*row.path, *row.modified, *row.size}));
  return out;
}

// Where an open directory really lies, through /proc: checked after the open, so nothing can
// swap a link between the check and the read.
std::string real_location(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX + 1];
  ssize_t n = ::readlink(link, target, PATH_MAX);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

bool inside_granted(const std::string& real, const std::vector<std::string>& granted) {
  if (real.empty() || real[0] != '/') return false;
  for (const std::string& folder : granted) {
    std::error_code ec;
    const auto resolved = std::filesystem::weakly_canonical(folder, ec);
    if (!ec && paths::is_within(real, resolved.native())) return true;
  }
  return false;
}

json failure(std::string text) {
  return json{{"error", std::move(text)}};
}

json read_dir(const std::string& dir, StoredDir& stored, const std::vector<std::string>& granted) {
  if (dir.empty() || dir[0] != '/') return failure("forbidden path: " + dir);
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return failure("failed to read directory " + dir + ": " + os_error(errno));
  if (!inside_granted(real_location(fd.get()), granted)) return failure("forbidden path: " + dir);
  const int dir_fd = fd.get();
  CHandle<DIR, closedir> listing(::fdopendir(dir_fd));
  if (!listing) return failure("failed to read directory " + dir + ": " + os_error(errno));
  fd.release();

  auto files = by_path(stored.files);
  auto folders = by_path(stored.folders);
  json differing = json::array();
  json folder_names = json::array();
  while (true) {
    errno = 0;
    dirent* entry = ::readdir(listing.get());
    if (!entry) {
      if (errno != 0) return failure("failed to read directory " + dir + ": " + os_error(errno));
      break;
    }
    std::string_view name = entry->d_name;
    // Hidden names are never rows; a name that is not UTF-8 cannot be named to the page.
    if (name.empty() || name[0] == '.' || !utf8::is_valid(name)) continue;
    unsigned char type = entry->d_type;
    struct stat st;
    bool have_stat = false;
    if (type == DT_UNKNOWN) {
      if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      have_stat = true;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    // Links, devices and the like are never rows.
    if (type != DT_DIR && type != DT_REG) continue;
    const std::string path = join(dir, name);
    if (type == DT_DIR) {
      folder_names.push_back(name);
      if (auto it = folders.find(path); it != folders.end()) {
        it->second->matched = true;
        continue;
      }
      differing.push_back(
          {{"name", name}, {"isDirectory", true}, {"isFile", false}, {"isSymlink", false}});
      continue;
    }
    // The entry's own status: a file replaced by a link meanwhile has none, as a vanished one.
    if (!have_stat) have_stat = ::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    const bool known = have_stat && S_ISREG(st.st_mode);
    if (auto it = files.find(path); it != files.end()) {
      const json& stored_time = *it->second->modified;
      std::optional<std::string> time = known ? iso_time(millis(st.st_mtim)) : std::nullopt;
      // A time that moved at the same size may still be new content: only an equal time or an
      // unknown one keeps the row as it is.
      const bool updated =
          time && !stored_time.is_null() &&
          !(stored_time.is_string() && stored_time.get_ref<const std::string&>() == *time);
      if (!updated) {
        it->second->matched = true;
        continue;
      }
    }
    json e = {{"name", name}, {"isDirectory", false}, {"isFile", true}, {"isSymlink", false}};
    if (known) {
      e["size"] = static_cast<int64_t>(st.st_size);
      e["mtime"] = millis(st.st_mtim);
    }
    differing.push_back(std::move(e));
  }
  return json{{"differing", std::move(differing)},
              {"folders", std::move(folder_names)},
              {"files", unmatched(stored.files)},
              {"storedFolders", unmatched(stored.folders)}};
}

}  // namespace

std::optional<std::string> iso_time(int64_t ms) {
  if (ms < kFirstMillis || ms > kLastMillis) return std::nullopt;
  int64_t days = ms / kDayMillis;
  int64_t rest = ms % kDayMillis;
  if (rest < 0) {
    rest += kDayMillis;
    --days;
  }
  // Days since 1970 to the proleptic Gregorian date.
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  // Written digit by digit: this runs once per listed file.
  std::string text = "0000-00-00T00:00:00.000Z";
  auto put = [&text](size_t at, size_t width, int64_t value) {
    for (size_t i = at + width; i > at; value /= 10)
      text[--i] = static_cast<char>('0' + value % 10);
  };
  put(0, 4, year);
  put(5, 2, month);
  put(8, 2, day);
  put(11, 2, rest / 3'600'000);
  put(14, 2, rest / 60'000 % 60);
  put(17, 2, rest / 1000 % 60);
  put(20, 3, rest % 1000);
  return text;
}

CmdResult rescan_read_dirs(const AppHandle& app, db::DbState& db,
                           const std::vector<std::string>& dirs, const std::string& stored_sql) {
  // The rows first: a row written meanwhile is then either listed or not known, never taken
  // for one whose file has gone.
  CmdResult selected = db::db_select(db, stored_sql, json::array({json(dirs).dump()}));
  if (!selected) return selected;
  const json rows =
      selected.text() ? json::parse(*selected.text(), nullptr, false) : json(selected.value());
  if (!rows.is_array()) return err("Row error: the stored rows are not a list");

  std::vector<StoredDir> stored(dirs.size());
  std::unordered_map<std::string_view, size_t> index;
  for (size_t k = 0; k < dirs.size(); ++k) index.emplace(dirs[k], k);
  static const json kNull;
  for (const json& row : rows) {
    if (!row.is_array() || row.empty() || !row[0].is_string()) continue;
    auto it = index.find(row[0].get_ref<const std::string&>());
    if (it == index.end()) continue;
    auto cell = [&row](size_t i) { return i < row.size() ? &row[i] : &kNull; };
    Row r{cell(1), cell(2), cell(3)};
    (truthy(*cell(4)) ? stored[it->second].folders : stored[it->second].files).push_back(r);
  }

  const std::vector<std::string> granted =
      app.granted_folders ? app.granted_folders() : std::vector<std::string>();
  json out = json::array();
  for (size_t k = 0; k < dirs.size(); ++k) {
    // Each reading marks its own copy of the rows, so a directory named twice is read twice.
    StoredDir rows_of = stored[index.find(dirs[k])->second];
    out.push_back(read_dir(dirs[k], rows_of, granted));
  }
  return CmdResult(std::move(out));
}

}  // namespace korvo::app
