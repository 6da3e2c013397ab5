// File-system access within the scope. Only the operations the front end uses are here:
// exists, read_dir, stat, lstat, read_file and rename.
#include <fcntl.h>
#include <glib.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/grant.h"
#include "base/handles.h"
#include "base/listing.h"
#include "base/os_error.h"
#include "base/regular_file.h"
#include "base/utf8.h"
#include "host/capability.h"
#include "host/plugins.h"
#include "net/base64.h"

namespace korvo::host {
namespace {

// Whole-file reads are held in memory and sent as Base64: refuse what cannot sensibly travel.
constexpr off_t kMaxReadBytes = 512LL * 1024 * 1024;

// A path argument checked against the scope, with where it really lies.
struct Target {
  std::string path;  // as the page named it (normalised), for messages
  scope::Located at;
};

Result<Target> target(const config::AppConfig& config, const PluginContext& ctx,
                      const nlohmann::json& args, const char* key, scope::Follow follow) {
  auto path = path_arg(args, key);
  if (!path) return std::move(path).take_error();
  if (const CallChecks* checks = current_call_checks()) {
    for (const CheckedPath& c : checks->paths)
      if (c.scope_owner == &config && c.path == *path && c.follow == follow)
        return Target{*path, c.at};
  }
  auto at = fs_scope(config, ctx).locate(*path, follow);
  if (!at) return err(forbidden_path_text(*path));
  return Target{*path, std::move(*at)};
}

// The kernel met a symlink (or left the base) where the check found none: something changed the
// folder after the check, and the path is refused as if it had been outside all along.
bool swapped(int e) {
  return e == ELOOP || e == EXDEV;
}

int64_t millis(const timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

CmdResult op_exists(const config::AppConfig& config, PluginContext& ctx,
                    const nlohmann::json& args) {
  auto t = target(config, ctx, args, "path", scope::Follow::NotFinal);
  if (!t) return std::move(t).take_error();
  grant::LocatedEntry entry = grant::open_located_parent(t->at);
  struct stat st;
  int e = entry.dir.valid() &&
                  ::fstatat(entry.dir.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0
              ? 0
              : errno;
  if (e == 0) return nlohmann::json(true);
  if (e == ENOENT || e == ENOTDIR) return nlohmann::json(false);
  if (swapped(e)) return err(forbidden_path_text(t->path));
  return err("failed to check " + t->path + ": " + os_error(e));
}

// Entries of one directory; symlinks are reported as such and never followed, names that are
// not UTF-8 are skipped (they cannot be named in a JSON text). With `status` true, each regular
// file also carries its `size` and `mtime`, read relative to the open folder (absent when the
// file went meanwhile): one call instead of one status call per file.
CmdResult op_read_dir(const config::AppConfig& config, PluginContext& ctx,
                      const nlohmann::json& args) {
  auto t = target(config, ctx, args, "path", scope::Follow::Final);
  if (!t) return std::move(t).take_error();
  const std::string& path = t->path;
  UniqueFd fd = grant::open_located(t->at, O_RDONLY | O_DIRECTORY);
  if (!fd.valid()) {
    if (swapped(errno)) return err(forbidden_path_text(path));
    return err("failed to read directory " + path + ": " + os_error(errno));
  }
  auto with_status = args.find("status");
  const bool status =
      with_status != args.end() && with_status->is_boolean() && with_status->get<bool>();
  nlohmann::json entries = nlohmann::json::array();
  const int failed = listing::read(std::move(fd), status, [&](const listing::Entry& entry) {
    nlohmann::json e = {{"name", entry.name},
                        {"isDirectory", entry.kind == listing::Kind::Folder},
                        {"isFile", entry.kind == listing::Kind::File},
                        {"isSymlink", entry.kind == listing::Kind::Link}};
    if (entry.status) {
      e["size"] = static_cast<int64_t>(entry.status->st_size);
      e["mtime"] = millis(entry.status->st_mtim);
    }
    entries.push_back(std::move(e));
  });
  if (failed != 0) return err("failed to read directory " + path + ": " + os_error(failed));
  return entries;
}

nlohmann::json file_info(const struct stat& st) {
  return nlohmann::json{{"isFile", S_ISREG(st.st_mode)},
                        {"isDirectory", S_ISDIR(st.st_mode)},
                        {"isSymlink", S_ISLNK(st.st_mode)},
                        {"size", static_cast<int64_t>(st.st_size)},
                        {"mtime", millis(st.st_mtim)},
                        {"atime", millis(st.st_atim)},
                        {"mode", st.st_mode},
                        {"readonly", (st.st_mode & 0222) == 0}};
}

CmdResult op_stat(const config::AppConfig& config, PluginContext& ctx, const nlohmann::json& args) {
  auto t = target(config, ctx, args, "path", scope::Follow::Final);
  if (!t) return std::move(t).take_error();
  UniqueFd fd = grant::open_located(t->at, O_PATH);
  struct stat st;
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
    if (swapped(errno)) return err(forbidden_path_text(t->path));
    return err("failed to get the status of " + t->path + ": " + os_error(errno));
  }
  return file_info(st);
}

// The entry's own status: a symbolic link is reported as one, never followed.
CmdResult op_lstat(const config::AppConfig& config, PluginContext& ctx,
                   const nlohmann::json& args) {
  auto t = target(config, ctx, args, "path", scope::Follow::NotFinal);
  if (!t) return std::move(t).take_error();
  grant::LocatedEntry entry = grant::open_located_parent(t->at);
  struct stat st;
  if (!entry.dir.valid() ||
      ::fstatat(entry.dir.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (swapped(errno)) return err(forbidden_path_text(t->path));
    return err("failed to get the status of " + t->path + ": " + os_error(errno));
  }
  return file_info(st);
}

// The whole file as Base64 text.
CmdResult op_read_file(const config::AppConfig& config, PluginContext& ctx,
                       const nlohmann::json& args) {
  auto t = target(config, ctx, args, "path", scope::Follow::Final);
  if (!t) return std::move(t).take_error();
  const std::string& path = t->path;
  // Non-blocking, so that a FIFO's open returns at once and is then refused.
  UniqueFd opened = grant::open_located(t->at, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!opened.valid()) {
    if (swapped(errno)) return err(forbidden_path_text(path));
    return err("failed to open " + path + ": " + os_error(errno));
  }
  auto file = regular_file::adopt(std::move(opened));
  if (!file) return err("failed to read " + path + ": " + file.error());
  const UniqueFd& fd = file->fd;
  if (file->size > uint64_t(kMaxReadBytes)) return err("file too large to read: " + path);
  std::string data;
  data.reserve(static_cast<size_t>(file->size));
  char buffer[1 << 16];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err("failed to read " + path + ": " + os_error(errno));
    if (n == 0) break;
    data.append(buffer, static_cast<size_t>(n));
    if (static_cast<off_t>(data.size()) > kMaxReadBytes)
      return err("file too large to read: " + path);
  }
  return nlohmann::json(net::base64_encode(data));
}

// Renames without ever replacing an existing entry, from and into the folders the grant module
// opened. Neither name may be, hold or lie in an entry another module keeps in the data folder:
// moving one aside, or a file onto its name, would let the page rewrite what that module trusts
// (the grant record above all).
CmdResult op_rename(const config::AppConfig& config, PluginContext& ctx,
                    const nlohmann::json& args) {
  auto from = target(config, ctx, args, "oldPath", scope::Follow::NotFinal);
  if (!from) return std::move(from).take_error();
  auto to = target(config, ctx, args, "newPath", scope::Follow::NotFinal);
  if (!to) return std::move(to).take_error();
  auto failed = [&](int e) -> CmdResult {
    if (swapped(e)) return err(forbidden_path_text(from->path));
    return err("failed to rename " + from->path + " to " + to->path + ": " + os_error(e));
  };
  const grant::Folders folders = fs_write_folders(config, ctx);
  grant::Decision src = grant::open(from->path, grant::Use::Entry, folders);
  grant::Decision dst = grant::open(to->path, grant::Use::Entry, folders);
  for (const auto& [d, path] : {std::pair{&src, &from->path}, std::pair{&dst, &to->path}}) {
    if (d->verdict == grant::Verdict::Failed) return failed(d->error);
    if (d->verdict != grant::Verdict::Opened) return err(forbidden_path_text(*path));
  }
  const char* src_name = src.name.c_str();
  const char* dst_name = dst.name.c_str();
  if (::renameat2(src.fd.get(), src_name, dst.fd.get(), dst_name, RENAME_NOREPLACE) == 0)
    return nlohmann::json(nullptr);
  int e = errno;
  if (e == EINVAL) {
    // A file system without the no-replace flag: a hard link claims the new name atomically.
    struct stat st;
    if (::fstatat(src.fd.get(), src_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
      if (::linkat(src.fd.get(), src_name, dst.fd.get(), dst_name, 0) != 0) return failed(errno);
      if (::unlinkat(src.fd.get(), src_name, 0) != 0) {
        int u = errno;
        ::unlinkat(dst.fd.get(), dst_name, 0);
        return failed(u);
      }
      return nlohmann::json(nullptr);
    }
  }
  return failed(e);
}

}  // namespace

Plugin fs_plugin(const config::AppConfig& config) {
  using Op = CmdResult (*)(const config::AppConfig&, PluginContext&, const nlohmann::json&);
  auto with_config = [&config](Op op) -> PluginOp {
    return [&config, op](PluginContext& ctx, const nlohmann::json& args) {
      return op(config, ctx, args);
    };
  };
  Plugin p;
  p.name = "fs";
  p.ops = {{"exists", with_config(op_exists)},       {"read_dir", with_config(op_read_dir)},
           {"stat", with_config(op_stat)},           {"lstat", with_config(op_lstat)},
           {"read_file", with_config(op_read_file)}, {"rename", with_config(op_rename)}};
  return p;
}

}  // namespace korvo::host
