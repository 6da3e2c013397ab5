#include "watch/watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "base/grant.h"
#include "base/handles.h"
#include "base/log.h"
#include "base/os_error.h"
#include "base/utf8.h"

namespace korvo::watch {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::ordered_json;

constexpr const char* kLog = "korvo_lib::watch";
constexpr const char* kPoisoned = "poisoned lock: another task failed inside";
constexpr auto kDebounce = std::chrono::milliseconds(500);
constexpr auto kTick = kDebounce / 4;
// Every folder is watched through a descriptor of it (its /proc name, a link that must be
// followed), opened where it really lies: a watched path itself may be reached through a link,
// nothing below it is.
constexpr uint32_t kMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                           IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF |
                           IN_EXCL_UNLINK | IN_ONLYDIR;
// Reads per turn of the loop before the debounce check gets its say.
constexpr int kReadsPerTurn = 16;
constexpr size_t kReadBuffer = 64 * 1024;

std::atomic<bool> g_hold_reading{false};
// Watches this process may still add before adding one fails as if the system had none left;
// negative: no such bound.
std::atomic<long> g_watch_budget{-1};

enum class Kind { Create, Modify, Remove, Rename };

const char* kind_text(Kind kind) {
  switch (kind) {
    case Kind::Create:
      return "create";
    case Kind::Modify:
      return "modify";
    case Kind::Remove:
      return "remove";
    case Kind::Rename:
      return "rename";
  }
  return "modify";
}

// One event waiting for its debounce time.
struct Pending {
  Kind kind;
  std::vector<std::string> paths;
  Clock::time_point time;
  bool waiting = false;      // an old-name half whose partner has not come (yet)
  uint32_t cookie = 0;       // pairs it with its new-name half
  std::vector<int> subtree;  // a moved-out folder's watches, dropped if no partner comes
};

struct Root {
  std::string path;
  std::string real;  // where the grant opened it, no link in it
  int wd = -1;       // -1 once the folder itself is gone
};

// A folder to list: its contents are reported as created, or only watched (after an overflow).
struct ScanJob {
  int wd;
  bool report;
};

struct Entry {
  std::string name;
  bool is_dir;
};

// A watch error; `folder` names a folder that could not be watched or listed, for the front end
// to try again.
struct Reported {
  std::string message;
  std::string folder;
};

std::string errno_text(int e) {
  switch (e) {
    case ENOSPC:
      return "the system's watch limit is reached (fs.inotify.max_user_watches)";
    case EMFILE:
      return "too many inotify instances (fs.inotify.max_user_instances)";
    default:
      return os_error(e);
  }
}

// A vanished folder (or one replaced by a file or a link) is no failure: it is just not there.
bool is_gone(int e) {
  return e == ENOENT || e == ENOTDIR || e == ELOOP;
}

// A failure that will hit every further folder as well: the tree cannot be watched.
bool is_exhausted(int e) {
  return e == ENOSPC || e == ENOMEM;
}

std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

bool is_within(const std::string& path, const std::string& dir) {
  if (dir == "/") return !path.empty() && path[0] == '/';
  return path.size() >= dir.size() && path.compare(0, dir.size(), dir) == 0 &&
         (path.size() == dir.size() || path[dir.size()] == '/');
}

std::string trim_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// A folder of a watched tree, opened beneath where its root really lies and through no link, so
// that a name swapped for a link leads nowhere; invalid, with errno set, when it cannot be.
UniqueFd open_in_tree(const Root& root, const std::string& path) {
  if (root.real.empty() || !is_within(path, root.path)) {
    errno = ENOENT;
    return UniqueFd();
  }
  size_t skip = root.path.size();
  if (skip < path.size() && path[skip] == '/') ++skip;
  return grant::open_located({root.real, path.substr(skip)}, O_RDONLY | O_DIRECTORY);
}

// Lists an opened folder; an invalid one gives the errno of its open.
int list_dir(UniqueFd opened, std::vector<Entry>& out) {
  if (!opened.valid()) return errno;
  int fd = opened.release();
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    int e = errno;
    ::close(fd);
    return e;
  }
  CHandle<DIR, ::closedir> owner(dir);
  for (;;) {
    errno = 0;
    dirent* d = ::readdir(dir);
    if (!d) return errno;
    std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = d->d_type == DT_DIR;
    if (d->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir =
          ::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({std::string(name), is_dir});
  }
}

}  // namespace

struct Watcher {
  std::string id;
  EventSink emit;
  UniqueFd inotify;
  UniqueFd wake;

  // The start's walk runs on the command's thread, the rest on the watcher's own.
  std::mutex mutex;
  std::unordered_map<int, std::string> dirs;  // watch descriptor -> folder path
  std::vector<Root> roots;
  std::vector<Reported> errors;  // reported, not handed over yet
  // Folders that could not be watched or listed: tried again when their mode changes.
  std::set<std::string> unreadable;
  std::deque<Pending> queue;                       // in the order the events happened
  std::unordered_map<uint32_t, Pending*> waiting;  // old-name halves by cookie
  std::deque<ScanJob> scans;

  std::atomic<bool> stopping{false};
  std::thread thread;

  ~Watcher() {
    stopping = true;
    if (wake.valid()) {
      uint64_t one = 1;
      (void)!::write(wake.get(), &one, sizeof one);
    }
    if (thread.joinable()) thread.join();
  }
};

namespace {

// The functions below that touch the folder map run with the watcher's lock held.

bool take_from_budget() {
  long left = g_watch_budget.load();
  while (left >= 0) {
    if (left == 0) return false;
    if (g_watch_budget.compare_exchange_weak(left, left - 1)) return true;
  }
  return true;
}

// The root a path of the trees lies in.
const Root* root_of(const Watcher& w, const std::string& path) {
  for (const Root& root : w.roots)
    if (is_within(path, root.path)) return &root;
  return nullptr;
}

// Watches the folder `fd` holds open, or, without one, the folder `path` of the trees, opened
// as open_in_tree does.
int add_watch(Watcher& w, const std::string& path, int fd = -1) {
  if (!take_from_budget()) return -ENOSPC;
  UniqueFd own;
  if (fd < 0) {
    const Root* root = root_of(w, path);
    if (!root) return -ENOENT;
    own = open_in_tree(*root, path);
    if (!own.valid()) return -errno;
    fd = own.get();
  }
  int wd = ::inotify_add_watch(w.inotify.get(), grant::descriptor_path(fd).c_str(), kMask);
  if (wd < 0) return -errno;
  w.dirs[wd] = path;
  w.unreadable.erase(path);
  // A folder moved out and back in before its old name was handed over keeps its watch (the
  // same folder, the same descriptor): the moved-out half must not take it away.
  for (auto& [cookie, half] : w.waiting) std::erase(half->subtree, wd);
  return wd;
}

void drop_watches(Watcher& w, const std::vector<int>& wds) {
  for (int wd : wds) {
    if (w.dirs.erase(wd) > 0) ::inotify_rm_watch(w.inotify.get(), wd);
  }
}

std::vector<int> watches_within(const Watcher& w, const std::string& dir) {
  std::vector<int> out;
  for (const auto& [wd, path] : w.dirs) {
    if (is_within(path, dir)) out.push_back(wd);
  }
  return out;
}

void report_error(Watcher& w, std::string message) {
  w.errors.push_back({utf8::lossy(message), {}});
}

// A folder that is there but could not be listed (or watched, below): said, and kept to try
// again.
void report_unlisted(Watcher& w, const std::string& dir, int e) {
  w.unreadable.insert(dir);
  w.errors.push_back({utf8::lossy("Cannot list " + dir + ": " + errno_text(e)), dir});
}

// A folder that could not be watched, named so that the front end can look into it itself. A
// folder left without a watch by the system's limit is not marked to try again on a change of
// its mode: that would not give it a watch.
void report_unwatched(Watcher& w, const std::string& path, int e) {
  if (!is_exhausted(e)) w.unreadable.insert(path);
  w.errors.push_back({utf8::lossy("Cannot watch " + path + ": " + errno_text(e)), path});
}

// Watched folders whose subfolders the walk did not reach: nothing below them is watched.
void report_unwalked(Watcher& w, const std::string& dir, int e) {
  w.errors.push_back(
      {utf8::lossy("Cannot watch the folders in " + dir + ": " + errno_text(e)), dir});
}

// Queues an event; a repeat of the newest event for the same path folds into it (a modify also
// into a create), which then waits its debounce time afresh.
void push(Watcher& w, Kind kind, std::string path) {
  auto now = Clock::now();
  if (!w.queue.empty()) {
    Pending& tail = w.queue.back();
    if (tail.kind != Kind::Rename && tail.paths.size() == 1 && tail.paths[0] == path &&
        (tail.kind == kind || (tail.kind == Kind::Create && kind == Kind::Modify))) {
      tail.time = now;
      return;
    }
  }
  w.queue.push_back(Pending{kind, {std::move(path)}, now});
}

// A folder that appeared: watched first, listed later, so nothing written into it is missed.
void watch_new_folder(Watcher& w, const std::string& path) {
  int wd = add_watch(w, path);
  if (wd >= 0) {
    w.scans.push_back({wd, true});
  } else if (!is_gone(-wd)) {
    report_unwatched(w, path, -wd);
  }
}

bool is_watched(const Watcher& w, const std::string& path) {
  for (const auto& [wd, watched] : w.dirs) {
    if (watched == path) return true;
  }
  return false;
}

// A folder that could not be watched or listed whose mode changed: watched and listed again,
// its contents reported as created, since nothing may have told of them.
void retry_unreadable(Watcher& w, const std::string& path) {
  if (w.unreadable.erase(path) == 0) return;
  for (const auto& [wd, watched] : w.dirs) {
    if (watched == path) {
      w.scans.push_back({wd, true});
      return;
    }
  }
  watch_new_folder(w, path);
}

// The folder's new name for it and everything below it.
void rename_subtree(Watcher& w, const std::string& from, const std::string& to) {
  for (auto& [wd, path] : w.dirs) {
    if (is_within(path, from)) path = to + path.substr(from.size());
  }
}

// Events without a name concern a watched folder itself. Only a watched path's own move,
// deletion or unmount matters, and it is an error, never a removal: an unplugged drive must not
// empty the library.
void on_self_event(Watcher& w, int wd, uint32_t mask) {
  for (Root& root : w.roots) {
    if (root.wd != wd) continue;
    if (mask & IN_UNMOUNT) {
      report_error(w, "Watched folder was unmounted: " + root.path);
    } else if (mask & IN_DELETE_SELF) {
      report_error(w, "Watched folder was deleted: " + root.path);
    } else if (mask & IN_MOVE_SELF) {
      report_error(w, "Watched folder was moved: " + root.path);
      // Its watches would go on reporting what happens at the new place under the old names.
      drop_watches(w, watches_within(w, root.path));
      root.wd = -1;
    }
  }
}

void on_event(Watcher& w, const inotify_event& ev) {
  if (ev.mask & IN_Q_OVERFLOW) {
    report_error(w, "Too many changes at once: the event queue overflowed and changes were lost");
    // Folders made meanwhile were never watched; watch them now.
    for (const Root& root : w.roots) {
      if (root.wd >= 0) w.scans.push_back({root.wd, false});
    }
    return;
  }
  auto it = w.dirs.find(ev.wd);
  if (it == w.dirs.end()) return;
  if (ev.mask & IN_IGNORED) {
    for (Root& root : w.roots) {
      if (root.wd == ev.wd) root.wd = -1;
    }
    w.dirs.erase(it);
    return;
  }
  if (ev.len == 0 || ev.name[0] == '\0') {
    on_self_event(w, ev.wd, ev.mask);
    return;
  }
  std::string path = join(it->second, ev.name);
  const bool is_dir = ev.mask & IN_ISDIR;
  if (ev.mask & IN_CREATE) {
    push(w, Kind::Create, path);
    if (is_dir) watch_new_folder(w, path);
  } else if (ev.mask & IN_MOVED_FROM) {
    Pending half{Kind::Rename, {path}, Clock::now(), true, ev.cookie};
    if (is_dir) half.subtree = watches_within(w, path);
    w.queue.push_back(std::move(half));
    w.waiting[ev.cookie] = &w.queue.back();
  } else if (ev.mask & IN_MOVED_TO) {
    auto partner = w.waiting.find(ev.cookie);
    if (partner != w.waiting.end()) {
      Pending& half = *partner->second;
      w.waiting.erase(partner);
      half.waiting = false;
      half.subtree.clear();
      if (is_dir) {
        rename_subtree(w, half.paths[0], path);
        // Renamed before its creation was read, it could not be watched under its first name.
        if (!is_watched(w, path)) watch_new_folder(w, path);
      }
      half.paths.push_back(std::move(path));
    } else {
      w.queue.push_back(Pending{Kind::Rename, {path}, Clock::now()});
      if (is_dir) watch_new_folder(w, path);
    }
  } else if (ev.mask & IN_DELETE) {
    push(w, Kind::Remove, std::move(path));
  } else if (ev.mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB)) {
    if (is_dir && (ev.mask & IN_ATTRIB)) retry_unreadable(w, path);
    push(w, Kind::Modify, std::move(path));
  }
}

void read_events(Watcher& w, std::vector<char>& buffer) {
  for (int turn = 0; turn < kReadsPerTurn; ++turn) {
    ssize_t n = ::read(w.inotify.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    std::lock_guard lock(w.mutex);
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buffer.data() + at);
      on_event(w, *ev);
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
}

// Lists one folder that appeared, watching the folders in it before they are listed in turn.
void scan_one(Watcher& w) {
  std::string dir;
  ScanJob job;
  {
    std::lock_guard lock(w.mutex);
    job = w.scans.front();
    w.scans.pop_front();
    auto it = w.dirs.find(job.wd);
    if (it == w.dirs.end()) return;
    dir = it->second;  // its current name, should it have been renamed since
  }
  std::vector<Entry> entries;
  std::optional<Root> root;
  {
    std::lock_guard lock(w.mutex);
    if (const Root* r = root_of(w, dir)) root = *r;
  }
  int e = root ? list_dir(open_in_tree(*root, dir), entries) : ENOENT;
  std::lock_guard lock(w.mutex);
  if (e != 0 && !is_gone(e)) report_unlisted(w, dir, e);
  for (const Entry& entry : entries) {
    std::string path = join(dir, entry.name);
    if (job.report) push(w, Kind::Create, path);
    if (!entry.is_dir) continue;
    int wd = add_watch(w, path);
    if (wd >= 0) {
      w.scans.push_back({wd, job.report});
    } else if (!is_gone(-wd)) {
      report_unwatched(w, path, -wd);
    }
  }
}

void send_errors(const Watcher& w, const std::vector<Reported>& errors) {
  for (const Reported& error : errors) {
    ordered_json payload;
    payload["watcherId"] = w.id;
    payload["message"] = error.message;
    if (!error.folder.empty() && utf8::is_valid(error.folder)) payload["folder"] = error.folder;
    try {
      w.emit("fs://watch-error", payload);
    } catch (const std::exception& e) {
      log::error(kLog, std::string("Failed to emit fs://watch-error: ") + e.what());
    }
  }
}

void send_events(const Watcher& w, const std::vector<Pending>& events) {
  for (const Pending& event : events) {
    ordered_json paths = ordered_json::array();
    for (const std::string& path : event.paths) {
      if (utf8::is_valid(path)) paths.push_back(path);
    }
    if (paths.empty()) continue;
    ordered_json payload;
    payload["watcherId"] = w.id;
    payload["kind"] = kind_text(event.kind);
    payload["paths"] = std::move(paths);
    try {
      w.emit("fs://change", payload);
    } catch (const std::exception& e) {
      log::error(kLog, std::string("Failed to emit fs://change: ") + e.what());
    }
  }
}

// Hands over the errors and every event whose debounce time has passed.
void flush(Watcher& w) {
  std::vector<Reported> errors;
  std::vector<Pending> ripe;
  {
    std::lock_guard lock(w.mutex);
    errors.swap(w.errors);
    auto now = Clock::now();
    while (!w.queue.empty() && now - w.queue.front().time >= kDebounce) {
      Pending& event = w.queue.front();
      if (event.waiting) {
        // Moved out of the tree: what is below it is no longer ours to report.
        w.waiting.erase(event.cookie);
        drop_watches(w, event.subtree);
      }
      ripe.push_back(std::move(event));
      w.queue.pop_front();
    }
  }
  send_errors(w, errors);
  send_events(w, ripe);
}

void loop(Watcher& w) {
  std::vector<char> buffer(kReadBuffer);
  auto next_tick = Clock::now() + kTick;
  while (!w.stopping) {
    const bool hold = g_hold_reading.load();
    bool busy;
    {
      std::lock_guard lock(w.mutex);
      busy = !hold && !w.scans.empty();
    }
    int timeout = 0;
    if (!busy) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(next_tick - Clock::now());
      timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
    }
    pollfd fds[2] = {{w.wake.get(), POLLIN, 0},
                     {w.inotify.get(), static_cast<short>(hold ? 0 : POLLIN), 0}};
    if (::poll(fds, 2, timeout) < 0 && errno != EINTR) {
      log::error(kLog, std::string("poll failed: ") + std::strerror(errno));
      std::this_thread::sleep_for(kTick);
    }
    if (fds[0].revents & POLLIN) {
      uint64_t count;
      (void)!::read(w.wake.get(), &count, sizeof count);
    }
    if (w.stopping) break;
    if (!hold && (fds[1].revents & POLLIN)) read_events(w, buffer);
    if (busy) scan_one(w);
    if (Clock::now() >= next_tick) {
      flush(w);
      next_tick = Clock::now() + kTick;
    }
  }
}

void run(Watcher& w) {
  try {
    loop(w);
  } catch (const std::exception& e) {
    log::error(kLog, "Watcher '" + w.id + "' stopped: " + e.what());
    try {
      send_errors(w, {{std::string("Watcher stopped: ") + e.what(), {}}});
    } catch (...) {
    }
  } catch (...) {
    log::error(kLog, "Watcher '" + w.id + "' stopped");
  }
}

Result<std::shared_ptr<Watcher>> create_watcher(const AppHandle& app, const std::string& id) {
  auto w = std::make_shared<Watcher>();
  w->id = id;
  w->emit = app.emit;
  w->inotify.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!w->inotify.valid()) return err(errno_text(errno));
  w->wake.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!w->wake.valid()) return err(errno_text(errno));
  try {
    w->thread = std::thread([raw = w.get()] { run(*raw); });
  } catch (const std::system_error& e) {
    return err(e.what());
  }
  return w;
}

// Watches a path and every folder below it. Folders that cannot be watched are skipped with a
// watch error; once the system has no watch left the walk ends there, and what is watched so far
// stays watched. Only the path itself failing fails it, with the whole answer as its error. The
// path is opened through the grant, and the folders below it beneath where it really lies. The
// watcher's lock is taken for each step and never held across one.
Status watch_tree(Watcher& w, const grant::Folders& folders, const std::string& given) {
  const std::string root = trim_slashes(given);
  const auto failed = [&given](int e) {
    return err("Failed to watch " + utf8::quote_input(given) + ": " + errno_text(e));
  };
  grant::Decision opened = grant::open(root, grant::Use::List, folders);
  if (opened.verdict == grant::Verdict::Failed) return failed(opened.error);
  if (opened.verdict != grant::Verdict::Opened) return err(grant::forbidden_text(given));
  std::vector<int> added;
  Root top{root, opened.real, -1};
  {
    std::lock_guard lock(w.mutex);
    int wd = add_watch(w, root, opened.fd.get());
    if (wd < 0) return failed(-wd);
    added.push_back(wd);
    top.wd = wd;
    w.roots.push_back(top);
  }
  std::deque<std::string> todo{root};
  while (!todo.empty()) {
    std::string dir = std::move(todo.front());
    todo.pop_front();
    std::vector<Entry> entries;
    int e = list_dir(dir == root ? std::move(opened.fd) : open_in_tree(top, dir), entries);
    if (e != 0 && dir == root) {
      std::lock_guard lock(w.mutex);
      drop_watches(w, added);
      std::erase_if(w.roots, [&](const Root& r) { return r.path == root; });
      return failed(e);
    }
    std::lock_guard lock(w.mutex);
    if (e != 0 && !is_gone(e)) report_unlisted(w, dir, e);
    for (const Entry& entry : entries) {
      if (!entry.is_dir) continue;
      std::string path = join(dir, entry.name);
      int wd = add_watch(w, path);
      if (wd >= 0) {
        added.push_back(wd);
        todo.push_back(std::move(path));
      } else if (!is_gone(-wd)) {
        report_unwatched(w, path, -wd);
        if (is_exhausted(-wd)) {
          // The walk ends here: the rest of this folder and every folder still to walk are
          // named, so that what they hold can still be looked for.
          bool after = false;
          for (const Entry& rest : entries) {
            if (after && rest.is_dir) report_unwatched(w, join(dir, rest.name), -wd);
            after = after || &rest == &entry;
          }
          for (const std::string& left : todo) report_unwalked(w, left, -wd);
          return ok_status();
        }
      }
    }
  }
  return ok_status();
}

}  // namespace

CmdResult fs_watch_start(const AppHandle& app, WatchState& state, const std::string& watcher_id,
                         const std::vector<std::string>& paths) {
  // A relative path would be resolved against whatever folder the program runs in, and a path
  // outside the grants is not the page's to watch: both are refused before anything changes, so
  // a running watcher of the same id keeps running.
  const grant::Folders folders = grant::granted(app);
  for (const std::string& path : paths) {
    if (path.empty() || path[0] != '/')
      return err("Failed to watch " + utf8::quote_input(path) + ": the path is not absolute");
    grant::Verdict v = grant::open(path, grant::Use::List, folders).verdict;
    if (v != grant::Verdict::Opened && v != grant::Verdict::Failed)
      return err(grant::forbidden_text(path));
  }
  auto created = create_watcher(app, watcher_id);
  if (!created) return err("Failed to create watcher: " + created.error());
  std::shared_ptr<Watcher> fresh = std::move(*created);

  std::lock_guard lock(state.mutex);
  if (state.poisoned) return err(std::string("Failed to lock watch state: ") + kPoisoned);
  try {
    // The old watcher stops here, under the lock; its thread never waits for it.
    state.watchers.erase(watcher_id);
    state.watchers[watcher_id] = std::move(fresh);
    auto it = state.watchers.find(watcher_id);
    if (it == state.watchers.end()) return err("Watcher disappeared after insert");
    for (const std::string& path : paths) {
      if (Status s = watch_tree(*it->second, folders, path); !s) return err(s.error());
    }
    log::debug(kLog, "Started watching " + std::to_string(paths.size()) + " path(s) for watcher '" +
                         watcher_id + "'");
    return nullptr;
  } catch (...) {
    state.poisoned = true;
    log::error(kLog, "a watch command failed while holding the lock; it is now poisoned");
    throw;
  }
}

CmdResult fs_watch_stop(WatchState& state, const std::string& watcher_id) {
  std::lock_guard lock(state.mutex);
  if (state.poisoned) return err(std::string("Failed to lock watch state: ") + kPoisoned);
  try {
    auto it = state.watchers.find(watcher_id);
    if (it != state.watchers.end()) {
      std::shared_ptr<Watcher> stopped = std::move(it->second);
      state.watchers.erase(it);
      stopped.reset();
      log::debug(kLog, "Stopped watcher '" + watcher_id + "'");
    }
    return nullptr;
  } catch (...) {
    state.poisoned = true;
    log::error(kLog, "a watch command failed while holding the lock; it is now poisoned");
    throw;
  }
}

namespace testing {
void hold_reading(bool hold) {
  g_hold_reading = hold;
}
void limit_watches(long count) {
  g_watch_budget = count;
}
}  // namespace testing

}  // namespace korvo::watch
