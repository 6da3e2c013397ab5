#include "app/rescan_dirs.h"

#include <sys/stat.h>

#include <cerrno>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/grant.h"
#include "base/listing.h"
#include "base/os_error.h"

namespace korvo::app {
namespace {

// Ordered, so each listed entry's members come in a plain listing's order.
using json = nlohmann::ordered_json;

constexpr int64_t kDayMillis = 86'400'000;
// 0000-01-01T00:00:00.000Z and 9999-12-31T23:59:59.999Z.
constexpr int64_t kFirstMillis = -62'167'219'200'000;
constexpr int64_t kLastMillis = 253'402'300'799'999;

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

json failure(std::string text) {
  return json{{"error", std::move(text)}};
}

json read_dir(const std::string& dir, StoredDir& stored, const grant::Folders& granted) {
  grant::Decision d = grant::open(dir, grant::Use::List, granted);
  if (d.verdict == grant::Verdict::Failed)
    return failure("failed to read directory " + dir + ": " + os_error(d.error));
  if (d.verdict != grant::Verdict::Opened) return failure("forbidden path: " + dir);

  auto files = by_path(stored.files);
  auto folders = by_path(stored.folders);
  json differing = json::array();
  json folder_names = json::array();
  const int failed = listing::read(std::move(d.fd), true, [&](const listing::Entry& entry) {
    const std::string_view name = entry.name;
    // Hidden names are never rows, nor are links, devices and the like.
    if (name[0] == '.') return;
    if (entry.kind != listing::Kind::Folder && entry.kind != listing::Kind::File) return;
    const std::string path = join(dir, name);
    if (entry.kind == listing::Kind::Folder) {
      folder_names.push_back(name);
      if (auto it = folders.find(path); it != folders.end()) {
        it->second->matched = true;
        return;
      }
      differing.push_back(
          {{"name", name}, {"isDirectory", true}, {"isFile", false}, {"isSymlink", false}});
      return;
    }
    const struct stat* st = entry.status;
    if (auto it = files.find(path); it != files.end()) {
      const json& stored_time = *it->second->modified;
      std::optional<std::string> time = st ? iso_time(millis(st->st_mtim)) : std::nullopt;
      // A time that moved at the same size may still be new content: only an equal time or an
      // unknown one keeps the row as it is. A row without its size or time was never read from
      // the file as it is.
      const bool updated =
          time &&
          (stored_time.is_null() || it->second->size->is_null() ||
           !(stored_time.is_string() && stored_time.get_ref<const std::string&>() == *time));
      if (!updated) {
        it->second->matched = true;
        return;
      }
    }
    json e = {{"name", name}, {"isDirectory", false}, {"isFile", true}, {"isSymlink", false}};
    if (st) {
      e["size"] = static_cast<int64_t>(st->st_size);
      e["mtime"] = millis(st->st_mtim);
    }
    differing.push_back(std::move(e));
  });
  if (failed != 0) return failure("failed to read directory " + dir + ": " + os_error(failed));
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

  grant::Folders granted;
  if (app.granted_folders) granted.granted = app.granted_folders();
  json out = json::array();
  for (size_t k = 0; k < dirs.size(); ++k) {
    // Each reading marks its own copy of the rows, so a directory named twice is read twice.
    StoredDir rows_of = stored[index.find(dirs[k])->second];
    out.push_back(read_dir(dirs[k], rows_of, granted));
  }
  return CmdResult(std::move(out));
}

}  // namespace korvo::app
