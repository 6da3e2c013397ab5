// File-system access within the scope. Only the operations the front end uses are here:
// exists, read_dir, stat, read_file and rename.
#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/handles.h"
#include "base/utf8.h"
#include "net/base64.h"
#include "shell/capability.h"
#include "shell/plugins.h"

namespace korvo::shell {
namespace {

// Whole-file reads are held in memory and sent as Base64: refuse what cannot sensibly travel.
constexpr off_t kMaxReadBytes = 512LL * 1024 * 1024;

// Takes the error number as an argument, so a caller can save errno before a cleanup call changes
// it.
std::string os_error(int e) {
  return std::error_code(e, std::generic_category()).message();
}

// The operations below get their paths through here before touching the disk. `follow` has to
// agree with the system call that comes after: Final where open or stat goes through a last
// symlink, NotFinal where lstat or rename acts on the link itself.
Result<std::string> checked_path(const config::AppConfig& config, const PluginContext& ctx,
                                 const nlohmann::json& args, const char* key,
                                 scope::Follow follow) {
  auto path = path_arg(args, key);
  if (!path) return path;
  if (Status s = check_fs_path(config, ctx, *path, follow); !s) return std::move(s).take_error();
  return path;
}

// Whole milliseconds, the rest cut off: 12 s and 345678901 ns give 12345.
int64_t millis(const timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Asks about the entry itself, so a symlink whose target is gone still exists.
CmdResult op_exists(const config::AppConfig& config, PluginContext& ctx,
                    const nlohmann::json& args) {
  auto path = checked_path(config, ctx, args, "path", scope::Follow::NotFinal);
  if (!path) return std::move(path).take_error();
  struct stat st;
  if (::lstat(path->c_str(), &st) == 0) return nlohmann::json(true);
  // ENOTDIR means that a parent in the path is a file, so nothing can be there. Other errors, such
  // as a denied search, leave the question open and are reported instead of answering false.
  if (errno == ENOENT || errno == ENOTDIR) return nlohmann::json(false);
  return err("failed to check " + *path + ": " + os_error(errno));
}

// Entries of one directory; symlinks are reported as such and never followed, names that are
// not UTF-8 are skipped (they cannot be named in a JSON text).
CmdResult op_read_dir(const config::AppConfig& config, PluginContext& ctx,
                      const nlohmann::json& args) {
  auto path = checked_path(config, ctx, args, "path", scope::Follow::Final);
  if (!path) return std::move(path).take_error();
  UniqueFd fd(::open(path->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return err("failed to read directory " + *path + ": " + os_error(errno));
  int dir_fd = fd.get();
  // fdopendir takes over the descriptor only when it succeeds. On failure it is still ours,
  // already released from `fd`, so it is closed by its number below. On success `dir` closes it,
  // and `dir_fd` stays usable for fstatat until then.
  CHandle<DIR, closedir> dir(::fdopendir(fd.release()));
  if (!dir) {
    int e = errno;
    ::close(dir_fd);
    return err("failed to read directory " + *path + ": " + os_error(e));
  }
  nlohmann::json entries = nlohmann::json::array();
  while (true) {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return err("failed to read directory " + *path + ": " + os_error(errno));
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == ".." || !utf8::is_valid(name)) continue;
    unsigned char type = entry->d_type;
    // Some file systems do not fill in the type, so it is looked up. An entry that cannot be
    // looked up, for example because it has just been deleted, is left out without failing the
    // listing.
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode)   ? DT_DIR
             : S_ISREG(st.st_mode) ? DT_REG
             : S_ISLNK(st.st_mode) ? DT_LNK
                                   : DT_UNKNOWN;
    }
    // A socket, pipe or device has all three flags false.
    entries.push_back({{"name", name},
                       {"isDirectory", type == DT_DIR},
                       {"isFile", type == DT_REG},
                       {"isSymlink", type == DT_LNK}});
  }
  return entries;
}

CmdResult op_stat(const config::AppConfig& config, PluginContext& ctx, const nlohmann::json& args) {
  auto path = checked_path(config, ctx, args, "path", scope::Follow::Final);
  if (!path) return std::move(path).take_error();
  struct stat st;
  if (::stat(path->c_str(), &st) != 0)
    return err("failed to get the status of " + *path + ": " + os_error(errno));
  // stat has followed any link, so the result describes the target and isSymlink is false.
  // `readonly` looks at the mode bits alone: 0444 has no write bit and gives true, 0644 keeps 0200
  // and gives false. It does not say whether this process may write.
  return nlohmann::json{{"isFile", S_ISREG(st.st_mode)},
                        {"isDirectory", S_ISDIR(st.st_mode)},
                        {"isSymlink", false},
                        {"size", static_cast<int64_t>(st.st_size)},
                        {"mtime", millis(st.st_mtim)},
                        {"atime", millis(st.st_atim)},
                        {"mode", st.st_mode},
                        {"readonly", (st.st_mode & 0222) == 0}};
}

// The whole file as Base64 text.
CmdResult op_read_file(const config::AppConfig& config, PluginContext& ctx,
                       const nlohmann::json& args) {
  auto path = checked_path(config, ctx, args, "path", scope::Follow::Final);
  if (!path) return std::move(path).take_error();
  UniqueFd fd(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return err("failed to open " + *path + ": " + os_error(errno));
  struct stat st;
  // Asked of the open descriptor, so the type and size belong to the very file that is read, even
  // if the path is renamed meanwhile.
  if (::fstat(fd.get(), &st) != 0) return err("failed to read " + *path + ": " + os_error(errno));
  // Opening a directory read-only succeeds, so it has to be refused here.
  if (S_ISDIR(st.st_mode)) return err("failed to read " + *path + ": " + os_error(EISDIR));
  if (st.st_size > kMaxReadBytes) return err("file too large to read: " + *path);
  std::string data;
  // Only a first guess: the file may grow, or report size 0 and still have content, so the loop
  // reads until the end.
  data.reserve(static_cast<size_t>(st.st_size));
  char buffer[1 << 16];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err("failed to read " + *path + ": " + os_error(errno));
    if (n == 0) break;
    data.append(buffer, static_cast<size_t>(n));
    // Counts the bytes really read, since the size check above does not bind a file that grows.
    // Exactly 512 MiB still passes.
    if (static_cast<off_t>(data.size()) > kMaxReadBytes)
      return err("file too large to read: " + *path);
  }
  return nlohmann::json(net::base64_encode(data));
}

// Renames without ever replacing an existing entry.
CmdResult op_rename(const config::AppConfig& config, PluginContext& ctx,
                    const nlohmann::json& args) {
  // Both paths are checked before anything is changed on disk.
  auto from = checked_path(config, ctx, args, "oldPath", scope::Follow::NotFinal);
  if (!from) return std::move(from).take_error();
  auto to = checked_path(config, ctx, args, "newPath", scope::Follow::NotFinal);
  if (!to) return std::move(to).take_error();
  // The kernel checks and renames in one step: an existing new name fails with EEXIST and stays
  // untouched.
  if (::renameat2(AT_FDCWD, from->c_str(), AT_FDCWD, to->c_str(), RENAME_NOREPLACE) == 0)
    return nlohmann::json(nullptr);
  int e = errno;
  if (e == EINVAL) {
    // A file system without the no-replace flag: a hard link claims the new name atomically.
    struct stat st;
    // Directories cannot be hard-linked, so for them the first error is reported.
    if (::lstat(from->c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      // link also fails when the new name exists, which keeps the no-replace rule.
      if (::link(from->c_str(), to->c_str()) != 0)
        return err("failed to rename " + *from + " to " + *to + ": " + os_error(errno));
      // Both names exist at this point. If the old one cannot be removed, the new one is taken
      // back, and the error reported is the first, saved before the second unlink can change
      // errno.
      if (::unlink(from->c_str()) != 0) {
        int u = errno;
        ::unlink(to->c_str());
        return err("failed to rename " + *from + " to " + *to + ": " + os_error(u));
      }
      return nlohmann::json(nullptr);
    }
  }
  // Uses the saved `e`, because lstat may have changed errno since.
  return err("failed to rename " + *from + " to " + *to + ": " + os_error(e));
}

}  // namespace

// The operations keep a reference to `config`, not a copy, so it must outlive the plugin.
Plugin fs_plugin(const config::AppConfig& config) {
  using Op = CmdResult (*)(const config::AppConfig&, PluginContext&, const nlohmann::json&);
  auto with_config = [&config](Op op) -> PluginOp {
    return [&config, op](PluginContext& ctx, const nlohmann::json& args) {
      return op(config, ctx, args);
    };
  };
  Plugin p;
  p.name = "fs";
  p.ops = {{"exists", with_config(op_exists)},
           {"read_dir", with_config(op_read_dir)},
           {"stat", with_config(op_stat)},
           {"read_file", with_config(op_read_file)},
           {"rename", with_config(op_rename)}};
  return p;
}

}  // namespace korvo::shell
