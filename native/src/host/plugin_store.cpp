/*
 * Keeps named JSON stores in memory for the page and writes them to files in the data directory. A
 * call goes through the plugin's operation to `Registry::call` and then to `Impl::run`, which
 * checks the path, takes the registry's mutex and works on the store in memory; a store must be
 * loaded before its members can be used. A change marks the store dirty and, with auto-save on,
 * sets a due time that a saver thread waits for. Whatever is still dirty is written by `flush_all`
 * or when the registry is destroyed.
 */
#include "host/plugin_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/data_folder.h"
#include "base/file_write.h"
#include "base/handles.h"
#include "base/json_args.h"
#include "base/log.h"
#include "base/os_error.h"
#include "host/plugins.h"
#include "host/scope.h"

namespace korvo::host {
namespace store {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kLog = "korvo_lib::store";

// One loaded store. `data` is what the page sees and what is written; `defaults` is kept apart for
// `reset` and `reload`. `dirty` means changed since the last successful write, while `due` is set
// only when a save is scheduled, so a store can be dirty with no `due`: auto-save is off, or a
// scheduled save failed.
struct StoreFile {
  std::string name;  // as the page gave it, for messages
  fs::path file;
  ordered_json defaults = ordered_json::object();
  ordered_json data = ordered_json::object();
  bool auto_save = true;
  bool dirty = false;
  std::optional<Clock::time_point> due;
};

// The file's members, or nothing when it is missing, unreadable, not JSON or not an object: such
// a file counts as empty and is replaced by the next save.
ordered_json read_members(const StoreFile& s) {
  std::string text;
  // Plain reads, so a failure is the system's reason (a folder opens but cannot be read).
  UniqueFd fd(::open(s.file.c_str(), O_RDONLY | O_CLOEXEC));
  int failure = fd.valid() ? 0 : errno;
  // A missing file is the normal first run, so it gives an empty store without a warning.
  if (failure == ENOENT) return ordered_json::object();
  char buf[1 << 16];
  while (!failure) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      text.append(buf, size_t(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      failure = errno;
    }
  }
  // Text read before the failure is dropped, so a partial file is never parsed.
  if (failure) {
    log::warn(kLog,
              "cannot read " + s.file.string() + ": " + os_error(failure) + "; starting empty");
    return ordered_json::object();
  }
  // The last argument turns exceptions off: bad JSON comes back as a discarded value, tested next.
  ordered_json parsed = ordered_json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    log::warn(kLog, s.file.string() + " is not a JSON object; starting empty");
    return ordered_json::object();
  }
  return parsed;
}

// The file wins over the defaults, member by member at the top level: defaults {a:1, b:2} with a
// file {b:3} give {a:1, b:3}. A nested object from the file replaces the default one whole.
ordered_json defaults_with_file(const StoreFile& s) {
  ordered_json data = s.defaults;
  ordered_json members = read_members(s);
  for (auto& [key, value] : members.items()) data[key] = value;
  return data;
}

// A reader never sees a half-written file: the text goes to a temporary file in the same folder,
// which is flushed to disk and then renamed over the old one, and the folder flushed after.
Status write_atomically(const fs::path& file, const std::string& text) {
  return file_write::replace(file, text, {file_write::Sync::file_and_folder, 0600}).status();
}

std::string invalid_args(const std::string& op, const std::string& key, const std::string& why) {
  return "invalid args `" + key + "` for plugin:store|" + op + ": " + why;
}

// The presence test must come first, since indexing a const JSON object with an absent key is
// undefined.
Result<std::string> string_arg(const std::string& op, const json& args, const std::string& key) {
  if (!args.is_object() || !args.contains(key))
    return err(invalid_args(op, key, "missing required key " + key));
  const json& v = args[key];
  if (!v.is_string()) return err(invalid_args(op, key, json_args::invalid_type(v, "a string")));
  return v.get<std::string>();
}

// Compares whole path components, not characters: /a/b does not hold /a/bc/x, because "b" and "bc"
// differ. The base itself does not count as inside.
bool is_inside(const fs::path& base, const fs::path& p) {
  auto [b, q] = std::mismatch(base.begin(), base.end(), p.begin(), p.end());
  return b == base.end() && q != p.end();
}

// A store name is a file inside the data directory: relative, no "..", and no symbolic link on
// the way that leads out of it.
Result<fs::path> resolve_file(const fs::path& data_dir, const std::string& op, const json& args) {
  auto name = string_arg(op, args, "path");
  if (!name) return std::move(name).take_error();
  const std::string& raw = *name;
  std::string refused = "store path must name a file inside the data directory: " + raw;
  if (data_dir.empty()) return err("the data directory is not known");
  // A NUL would end the name early once it is passed to the system as a C string, after the checks
  // had seen the longer text.
  if (raw.empty() || raw.find('\0') != std::string::npos) return err(refused);
  fs::path rel(raw);
  if (rel.is_absolute()) return err(refused);
  // Must run before normalising, which would fold "x/../y.json" into "y.json" and hide the "..".
  for (const auto& part : rel)
    if (part == "..") return err(refused);
  // Gives one spelling per file, so "./a.json" and "a.json" share a store, and makes the first
  // component below a real name rather than ".".
  rel = rel.lexically_normal();
  if (rel.empty() || !rel.has_filename() || rel.filename() == ".") return err(refused);
  // Only the store's own files: JSON files that no other module owns. The library, its journal
  // files and the secure store are not JSON; the granted-folder record and the window's state
  // are, and so are files under the caches, the model folders and the folders of the web view's
  // own data and caches.
  static const std::vector<std::string> owned = {
      data_folder::kGrantedFolders, data_folder::kResizeCache, data_folder::kFullresCache,
      data_folder::kModels, data_folder::kWindowState,
      // the web view's (see make_context in webview.cpp)
      "storage", "localstorage", "mediakeys", "hsts-storage.sqlite", "WebKitCache", "CacheStorage"};
  std::string not_ours = "store path must name a store file of its own: " + raw;
  if (rel.extension() != ".json") return err(not_ours);
  // Only the first component is compared: "storage/a.json" is refused, "mine/storage.json" is not.
  if (std::find(owned.begin(), owned.end(), rel.begin()->string()) != owned.end())
    return err(not_ours);
  fs::path file = data_dir / rel;
  std::error_code ec;
  // Both paths are resolved, so a data directory that is itself reached through a link still
  // compares correctly. The weak form accepts a file that does not exist yet.
  fs::path base = fs::weakly_canonical(data_dir, ec);
  if (ec) return err("cannot resolve the data directory: " + ec.message());
  fs::path real = fs::weakly_canonical(file, ec);
  if (ec) return err("cannot resolve store path " + raw + ": " + ec.message());
  if (!is_inside(base, real)) return err(refused);
  return file;
}

// Converts through text between the two JSON types. Objects in the result have sorted keys, so the
// store's member order is lost here, and bytes that are not UTF-8 are replaced instead of
// throwing.
json to_plain(const ordered_json& j) {
  return json::parse(j.dump(-1, ' ', false, json::error_handler_t::replace));
}

}  // namespace

// `store_plugin` registers exactly these names, so a new branch in `Impl::run` stays unreachable
// from the page until its name is added here.
const std::vector<std::string>& operation_names() {
  static const std::vector<std::string> names = {"clear", "delete", "entries", "get",   "get_store",
                                                 "has",   "keys",   "length",  "load",  "reload",
                                                 "reset", "save",   "set",     "values"};
  return names;
}

// `m` guards the stores, `stopping` and `written`. Methods ending in `_locked` expect the caller
// to hold it and must not take it again, as it is not recursive.
struct Registry::Impl {
  Options options;
  mutable std::mutex m;
  std::condition_variable cv;
  std::map<fs::path, StoreFile> stores;
  std::thread saver;
  bool stopping = false;
  uint64_t written = 0;

  // Writes the whole store whether or not it is dirty. On failure `dirty` stays set, so a later
  // flush tries again. The mutex is held during the write, so other calls wait for the disk.
  Status write_locked(StoreFile& s) {
    std::string text = s.data.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
    Status st = write_atomically(s.file, text);
    if (!st) return err("Failed to save store " + s.name + ": " + st.error());
    ++written;
    s.dirty = false;
    s.due.reset();
    return ok_status();
  }

  // Every change moves the due time, so a burst is saved once: with a delay of 100 ms, changes at
  // 0 and 60 lead to one save at 160. The saver is woken to work out its wait again. With
  // auto-save off, the change waits for `save` or a flush.
  void touch_locked(StoreFile& s) {
    s.dirty = true;
    if (!s.auto_save) return;
    s.due = options.now() + options.save_delay;
    cv.notify_all();
  }

  void save_due_locked(Clock::time_point now) {
    for (auto& [file, s] : stores) {
      if (!s.due || *s.due > now) continue;
      // Not retried: the store stays changed in memory and the next change schedules a new save.
      s.due.reset();
      if (Status st = write_locked(s); !st) log::warn(kLog, st.error());
    }
  }

  // Ignores `due` and `auto_save`, so it also writes stores the page meant to save itself and
  // those whose scheduled save failed.
  void flush_locked() {
    for (auto& [file, s] : stores) {
      if (!s.dirty) continue;
      if (Status st = write_locked(s); !st) log::warn(kLog, st.error());
    }
  }

  // Sleeps until the earliest due time, or until notified when nothing is due, then looks at the
  // stores afresh. An early or spurious wake-up does no harm, because `save_due_locked` skips what
  // is not yet due. The mutex is released while waiting.
  void run_saver() {
    std::unique_lock lock(m);
    while (!stopping) {
      std::optional<Clock::time_point> next;
      for (const auto& [file, s] : stores)
        if (s.due && (!next || *s.due < *next)) next = s.due;
      if (next)
        cv.wait_until(lock, *next);
      else
        cv.wait(lock);
      if (!stopping) save_due_locked(options.now());
    }
  }

  CmdResult run(const fs::path& data_dir, const std::string& op, const json& args);
};

// The path is checked before locking, as that needs no shared state; the rest runs under one lock,
// so operations never interleave. `load` alone creates a store. `get_store` answers null for one
// not loaded, and the other operations fail.
CmdResult Registry::Impl::run(const fs::path& data_dir, const std::string& op, const json& args) {
  auto file = resolve_file(data_dir, op, args);
  if (!file) return std::move(file).take_error();
  std::lock_guard lock(m);

  if (op == "load") {
    ordered_json defaults = ordered_json::object();
    if (args.contains("defaults") && !args["defaults"].is_null()) {
      if (!args["defaults"].is_object())
        return err(
            invalid_args(op, "defaults", json_args::invalid_type(args["defaults"], "a map")));
      defaults = ordered_json::parse(args["defaults"].dump());
    }
    bool auto_save = true;
    if (args.contains("autoSave") && !args["autoSave"].is_null()) {
      if (!args["autoSave"].is_boolean())
        return err(
            invalid_args(op, "autoSave", json_args::invalid_type(args["autoSave"], "a boolean")));
      auto_save = args["autoSave"].get<bool>();
    }
    auto it = stores.find(*file);
    if (it == stores.end()) {
      StoreFile s;
      s.name = args["path"].get<std::string>();
      s.file = *file;
      s.defaults = std::move(defaults);
      // Needs `file` and `defaults` already set, as it merges the two.
      s.data = defaults_with_file(s);
      it = stores.emplace(*file, std::move(s)).first;
    } else {
      // Loaded before (the page was reloaded): memory, with any unsaved change, is what counts.
      it->second.defaults = std::move(defaults);
    }
    // Applies to a repeated load too. Turning it off does not cancel a save already scheduled.
    it->second.auto_save = auto_save;
    return to_plain(it->second.data);
  }

  auto it = stores.find(*file);
  if (op == "get_store") return it == stores.end() ? json(nullptr) : to_plain(it->second.data);
  if (it == stores.end()) return err("store not loaded: " + args["path"].get<std::string>());
  StoreFile& s = it->second;

  auto key_arg = [&]() { return string_arg(op, args, "key"); };

  if (op == "get" || op == "has") {
    auto key = key_arg();
    if (!key) return std::move(key).take_error();
    auto found = s.data.find(*key);
    if (op == "has") return json(found != s.data.end());
    // An absent key and a stored null both read as null; `has` tells them apart.
    return found == s.data.end() ? json(nullptr) : to_plain(*found);
  }
  if (op == "set") {
    auto key = key_arg();
    if (!key) return std::move(key).take_error();
    // An explicit null is a valid value; only a missing one is refused.
    if (!args.contains("value"))
      return err(invalid_args(op, "value", "missing required key value"));
    s.data[*key] = ordered_json::parse(args["value"].dump());
    touch_locked(s);
    return json(nullptr);
  }
  if (op == "delete") {
    auto key = key_arg();
    if (!key) return std::move(key).take_error();
    bool removed = s.data.erase(*key) > 0;
    // Deleting an absent key changes nothing, so no save is scheduled.
    if (removed) touch_locked(s);
    return json(removed);
  }
  if (op == "clear" || op == "reset") {
    // `clear` leaves no members at all, while `reset` goes back to a copy of the defaults given at
    // the latest load.
    s.data = op == "clear" ? ordered_json::object() : s.defaults;
    touch_locked(s);
    return json(nullptr);
  }
  if (op == "keys" || op == "values" || op == "entries") {
    json out = json::array();
    for (auto& [key, value] : s.data.items()) {
      if (op == "keys")
        out.push_back(key);
      else if (op == "values")
        out.push_back(to_plain(value));
      else
        out.push_back(json::array({key, to_plain(value)}));
    }
    return out;
  }
  if (op == "length") return json(s.data.size());
  // Discards unsaved changes. The scheduled save is cancelled as well, since memory now matches
  // what was just read.
  if (op == "reload") {
    s.data = defaults_with_file(s);
    s.dirty = false;
    s.due.reset();
    return to_plain(s.data);
  }
  if (op == "save") {
    // Unlike scheduled saves, a failure here is returned to the page instead of logged.
    if (Status st = write_locked(s); !st) return std::move(st).take_error();
    return json(nullptr);
  }
  return err("unknown store operation: " + op);
}

// The options are set before the thread starts, because the thread reads them. Without the thread,
// due saves wait for a call to `save_due`.
Registry::Registry(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  if (impl_->options.saver_thread) impl_->saver = std::thread([this] { impl_->run_saver(); });
}

// `stopping` is set under the mutex so the saver cannot miss it between its test and its wait. The
// lock is released before the join, as the saver needs it to finish, and before `flush`, which
// takes it again. The last flush picks up saves the saver left undone.
Registry::~Registry() {
  {
    std::lock_guard lock(impl_->m);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  if (impl_->saver.joinable()) impl_->saver.join();
  flush();
}

CmdResult Registry::call(const fs::path& data_dir, const std::string& op, const json& args) {
  return impl_->run(data_dir, op, args);
}

void Registry::save_due(Clock::time_point now) {
  std::lock_guard lock(impl_->m);
  impl_->save_due_locked(now);
}

void Registry::flush() {
  std::lock_guard lock(impl_->m);
  impl_->flush_locked();
}

uint64_t Registry::files_written() const {
  std::lock_guard lock(impl_->m);
  return impl_->written;
}

namespace {

std::mutex g_live_mutex;
// Weak references, so being listed does not keep a registry alive. `g_live_mutex` must be held
// while using the list.
std::vector<std::weak_ptr<Registry>>& live_registries() {
  static std::vector<std::weak_ptr<Registry>> live;
  return live;
}

}  // namespace

// Takes strong references first and writes after releasing the list's mutex: no registry can
// vanish during its flush, and slow writes do not block `store_plugin`.
void flush_all() {
  std::vector<std::shared_ptr<Registry>> registries;
  {
    std::lock_guard lock(g_live_mutex);
    for (auto& weak : live_registries())
      if (auto r = weak.lock()) registries.push_back(std::move(r));
  }
  for (auto& r : registries) r->flush();
}

}  // namespace store

// Each operation holds the registry, which therefore lives until the last of them is gone. Entries
// of registries already destroyed are dropped here, which keeps the list from growing as plugins
// are rebuilt.
Plugin store_plugin() {
  auto registry = std::make_shared<store::Registry>();
  {
    std::lock_guard lock(store::g_live_mutex);
    auto& live = store::live_registries();
    std::erase_if(live, [](const auto& weak) { return weak.expired(); });
    live.push_back(registry);
  }
  Plugin plugin{"store", {}, nullptr, {}};
  for (const auto& op : store::operation_names()) {
    plugin.ops[op] = [registry, op](PluginContext& ctx, const nlohmann::json& args) {
      return registry->call(ctx.data_dir, op, args);
    };
  }
  return plugin;
}

}  // namespace korvo::host
