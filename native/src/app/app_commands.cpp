#include "app/app_commands.h"

#include <dirent.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixmounts.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/child_processes.h"
#include "base/data_folder.h"
#include "base/grant.h"
#include "base/handles.h"
#include "base/log.h"
#include "base/os_error.h"
#include "base/utf8.h"

namespace korvo::app {
namespace {

constexpr const char* kLog = "korvo_lib";

// Removes everything inside the open directory `dir`, never following a symlink: links are
// unlinked themselves, sub-directories are opened with O_NOFOLLOW relative to their parent.
Status clear_directory(int dir) {
  int copy = ::dup(dir);
  if (copy < 0) return err(os_error(errno));
  CHandle<DIR, closedir> stream(::fdopendir(copy));
  if (!stream) {
    int e = errno;
    ::close(copy);
    return err(os_error(e));
  }
  while (true) {
    errno = 0;
    dirent* entry = ::readdir(stream.get());
    if (!entry) {
      if (errno != 0) return err(os_error(errno));
      break;
    }
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    if (::unlinkat(dir, name, 0) == 0 || errno == ENOENT) continue;
    if (errno != EISDIR && errno != EPERM) return err(os_error(errno));
    UniqueFd child(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child.valid()) return err(os_error(errno));
    if (Status s = clear_directory(child.get()); !s) return s;
    child.reset();
    if (::unlinkat(dir, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return err(os_error(errno));
  }
  return ok_status();
}

// Removes `path` with everything in it. A symlink in its place is removed itself; what it points
// to is left alone. A path that does not exist is not an error.
Status remove_tree(const std::filesystem::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? ok_status() : err(os_error(errno));
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return err(os_error(errno));
    return ok_status();
  }
  UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return err(os_error(errno));
  if (Status s = clear_directory(dir.get()); !s) return s;
  dir.reset();
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return err(os_error(errno));
  return ok_status();
}

// Whether removing `dir` would take the home folder or the whole tree with it.
bool holds_home(const std::filesystem::path& dir) {
  const char* home = std::getenv("HOME");
  if (dir == dir.root_path()) return true;
  if (!home || !*home) return false;
  std::error_code ec;
  const auto real_home = std::filesystem::weakly_canonical(home, ec);
  if (ec) return false;
  auto [end, _] = std::mismatch(dir.begin(), dir.end(), real_home.begin(), real_home.end());
  return end == dir.end();
}

// A data directory that is a link (moved to another drive) is removed where it points, then the
// link itself; the tree the link names must not be the home folder or hold it.
Status remove_data_dir(const std::filesystem::path& dir) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    std::error_code ec;
    const auto target = std::filesystem::canonical(dir, ec);
    if (!ec && std::filesystem::is_directory(target, ec)) {
      if (holds_home(target))
        return err("the data directory links to " + target.string() +
                   ", which holds the home folder");
      if (Status s = remove_tree(target); !s) return s;
    }
  }
  return remove_tree(dir);
}

// Trashing reaches only what lies below a granted folder, and never the data folder or a folder
// that holds it. The grant opens the folder holding the item; the item is then moved from that
// descriptor, so a folder swapped for a link after the check moves nothing from elsewhere.
Result<grant::Decision> trash_target(const AppHandle& app, const std::string& path) {
  grant::Folders folders = grant::granted(app);
  folders.below_only = true;
  // The data folder as named and where it lies (it may be a link to another drive).
  folders.withheld = grant::forms_of(app.paths.data_dir.native());
  grant::Decision d = grant::open(path, grant::Use::Entry, folders);
  const std::string shown = utf8::quote_input(path);
  switch (d.verdict) {
    case grant::Verdict::Opened:
      return d;
    case grant::Verdict::Withheld:
      return err("Not allowed to move " + shown + " to the Trash: it holds Korvo's own data");
    case grant::Verdict::Failed:
      return err("Failed to move " + shown + " to the Trash: " + os_error(d.error));
    case grant::Verdict::Forbidden:
      break;
  }
  return err("Not allowed to move " + shown +
             " to the Trash: it lies outside the connected folders");
}

std::string parent_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// Opens (making it when missing, mode 0700) the folder `name` in `dir`, never through a link.
UniqueFd open_own_folder(int dir, const char* name) {
  if (::mkdirat(dir, name, 0700) != 0 && errno != EEXIST) return UniqueFd();
  return UniqueFd(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// A Trash folder of the freedesktop Trash specification: its "files" and "info" folders, and the
// folder its info files' paths are relative to (empty for the home Trash, whose paths are
// absolute).
struct TrashDir {
  UniqueFd files;
  UniqueFd info;
  std::string top;
};

// The home Trash, made when missing.
Result<TrashDir> home_trash() {
  const std::filesystem::path trash = std::filesystem::path(g_get_user_data_dir()) / "Trash";
  if (g_mkdir_with_parents(trash.c_str(), 0700) != 0) return err(os_error(errno));
  UniqueFd dir(::open(trash.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return err(os_error(errno));
  TrashDir t{open_own_folder(dir.get(), "files"), open_own_folder(dir.get(), "info"), {}};
  if (!t.files.valid() || !t.info.valid()) return err(os_error(errno));
  return t;
}

// The Trash at the top of the file system `real` lies on: "$top/.Trash/$uid" when the
// administrator made a sticky ".Trash" there, else "$top/.Trash-$uid", made when missing.
Result<TrashDir> top_trash(const std::string& real, dev_t device) {
  std::string top = parent_of(real);
  for (struct stat st; top != "/";) {
    const std::string up = parent_of(top);
    if (::stat(up.c_str(), &st) != 0 || st.st_dev != device) break;
    top = up;
  }
  // As the desktop's own Trash does: none on the system's internal mounts (/dev/shm, /run, ...).
  if (GUnixMountEntry* mount = g_unix_mount_at(top.c_str(), nullptr)) {
    const bool internal = g_unix_mount_is_system_internal(mount);
    g_unix_mount_free(mount);
    if (internal) return err("Trashing on system internal mounts is not supported");
  }
  UniqueFd top_fd(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top_fd.valid()) return err(os_error(errno));
  const std::string uid = std::to_string(::getuid());
  UniqueFd dir;
  struct stat st;
  if (::fstatat(top_fd.get(), ".Trash", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
      (st.st_mode & S_ISVTX)) {
    UniqueFd shared(
        ::openat(top_fd.get(), ".Trash", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (shared.valid()) dir = open_own_folder(shared.get(), uid.c_str());
  }
  if (!dir.valid()) dir = open_own_folder(top_fd.get(), (".Trash-" + uid).c_str());
  if (!dir.valid() || ::fstat(dir.get(), &st) != 0) return err(os_error(errno));
  if (st.st_uid != ::getuid()) return err("the Trash folder of " + top + " is not the user's");
  TrashDir t{open_own_folder(dir.get(), "files"), open_own_folder(dir.get(), "info"), top};
  if (!t.files.valid() || !t.info.valid()) return err(os_error(errno));
  return t;
}

std::string deletion_date() {
  CHandle<GDateTime, g_date_time_unref> now(g_date_time_new_now_local());
  GFreePtr<char> text(g_date_time_format(now.get(), "%Y-%m-%dT%H:%M:%S"));
  return text.get();
}

// Moves the opened entry into the Trash on its own file system, as the freedesktop Trash
// specification orders: the info file is claimed first (O_EXCL, under a name no other item
// has), then the item is renamed beside it without replacing anything; when the move fails,
// the info file goes again. An item that cannot go there is left where it is.
Status move_to_trash(const grant::Decision& item) {
  struct stat st;
  if (::fstatat(item.fd.get(), item.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return err(os_error(errno));
  struct stat home;
  const bool on_home = ::stat(g_get_home_dir(), &home) == 0 && home.st_dev == st.st_dev;
  auto trash = on_home ? home_trash() : top_trash(item.real, st.st_dev);
  if (!trash) return std::move(trash).take_error();
  struct stat files;
  if (::fstat(trash->files.get(), &files) != 0) return err(os_error(errno));
  if (files.st_dev != st.st_dev) return err("the Trash lies on another file system");

  std::string path = item.real;
  if (!trash->top.empty())
    path = trash->top == "/" ? path.substr(1) : path.substr(trash->top.size() + 1);
  GFreePtr<char> escaped(g_uri_escape_string(path.c_str(), "/", FALSE));
  const std::string text = "[Trash Info]\nPath=" + std::string(escaped.get()) +
                           "\nDeletionDate=" + deletion_date() + "\n";
  const std::string base = item.name;
  for (int n = 1; n < 10000; ++n) {
    const std::string name = n == 1 ? base : base + "." + std::to_string(n);
    const std::string info_name = name + ".trashinfo";
    UniqueFd info(::openat(trash->info.get(), info_name.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!info.valid()) {
      if (errno == EEXIST) continue;
      return err(os_error(errno));
    }
    const bool written = ::write(info.get(), text.data(), text.size()) == ssize_t(text.size());
    const int write_error = errno;
    info.reset();
    if (!written) {
      ::unlinkat(trash->info.get(), info_name.c_str(), 0);
      return err(os_error(write_error));
    }
    if (::renameat2(item.fd.get(), item.name.c_str(), trash->files.get(), name.c_str(),
                    RENAME_NOREPLACE) == 0)
      return ok_status();
    const int e = errno;
    ::unlinkat(trash->info.get(), info_name.c_str(), 0);
    if (e != EEXIST) return err(os_error(e));
  }
  return err("too many items of this name in the Trash");
}

}  // namespace

CmdResult trash_file(const AppHandle& app, const std::string& path) {
  if (path.empty() || path[0] != '/')
    return err("path must be absolute: " + utf8::quote_input(path));
  auto item = trash_target(app, path);
  if (!item) return std::move(item).take_error();
  // The freedesktop Trash only: when the item cannot go there, the error is the answer and
  // nothing is deleted instead.
  if (Status moved = move_to_trash(*item); !moved)
    return err("Failed to move " + utf8::quote_input(path) + " to the Trash: " + moved.error());
  return nlohmann::json(nullptr);
}

namespace {

// The web view's folders outside the data directory that Korvo made (another program's stay).
std::vector<std::filesystem::path> made_by_korvo(
    const std::vector<std::filesystem::path>& web_view_dirs) {
  std::vector<std::filesystem::path> ours;
  for (const std::filesystem::path& dir : web_view_dirs) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(std::filesystem::symlink_status(dir / kMadeByKorvo, ec)))
      ours.push_back(dir);
  }
  return ours;
}

// The data directory and Korvo's web view folders; a folder's parent goes too when nothing else
// is left in it.
Status remove_app_data(const std::filesystem::path& data_dir,
                       const std::vector<std::filesystem::path>& korvo_dirs) {
  if (Status s = remove_data_dir(data_dir); !s) return s;
  for (const std::filesystem::path& dir : korvo_dirs) {
    if (Status s = remove_tree(dir); !s) return s;
    (void)::rmdir(dir.parent_path().c_str());
  }
  return ok_status();
}

}  // namespace

CmdResult reset_app_data(const AppHandle& app) {
  auto dir = data_folder::or_resolved(app.paths.data_dir);
  if (!dir) return std::move(dir).take_error();
  // Which folders are Korvo's is decided once, by their mark: a folder the web view writes
  // again after the first removal comes back without it and is still Korvo's.
  const std::vector<std::filesystem::path> ours = made_by_korvo(app.paths.web_view_dirs);
  if (Status removed = remove_app_data(*dir, ours); !removed)
    return err("Failed to delete app data: " + removed.error());
  // The page is still there to show a failure above. From here on the program ends, and first its
  // helper processes: the web view's storage writes into its folders on its own schedule and
  // would bring them back after they were removed. What they wrote meanwhile goes too.
  child_processes::end_all();
  if (Status again = remove_app_data(*dir, ours); !again) {
    log::error(kLog, "App data left behind by the web view could not be deleted: " + again.error());
    std::_Exit(1);
  }
  log::info(kLog, "App data deleted, exiting");
  std::_Exit(0);
}

CmdResult open_devtools(const WindowHandle* window) {
  if (window && window->open_devtools) {
    if (Status s = window->open_devtools(); !s) log::warn(kLog, "open_devtools: " + s.error());
  } else if (window) {
    log::info(kLog, "open_devtools: the web inspector is in developer builds only");
  }
  return nlohmann::json(nullptr);
}

}  // namespace korvo::app
