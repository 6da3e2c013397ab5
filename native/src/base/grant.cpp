#include "base/grant.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>

#include "base/utf8.h"

namespace korvo::grant {
namespace {

std::string join(const std::string& dir, std::string_view name) {
  if (dir == "/") return "/" + std::string(name);
  return dir + "/" + std::string(name);
}

std::string parent_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == 0 || slash == std::string::npos) return "/";
  return path.substr(0, slash);
}

std::optional<std::string> real_path(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

bool inside(std::string_view path, const std::vector<std::string>& folders, bool below_only) {
  return std::any_of(folders.begin(), folders.end(), [&](const std::string& f) {
    return within(path, f) && !(below_only && path.size() == f.size());
  });
}

bool touches_withheld(std::string_view path, const std::vector<std::string>& withheld) {
  return std::any_of(withheld.begin(), withheld.end(), [&](const std::string& w) {
    return !w.empty() && (within(path, w) || within(w, path));
  });
}

int open_retrying(const std::string& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

constexpr uint64_t kNoLinks = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
// The longest relative path handed to one open; well below PATH_MAX.
constexpr size_t kPieceBytes = 2048;

int openat2_fd(int dir, const std::string& path, int flags, uint64_t resolve) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.resolve = resolve;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how);
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  return static_cast<int>(fd);
}

// The most links one walk follows, as the kernel allows.
constexpr int kMaxLinks = 40;

// Where a walk ended: the object reached (an O_PATH descriptor), or, when a step failed, the
// real folder it stood in joined with the name it could not open.
struct Walked {
  UniqueFd fd;
  std::string failed;
  int error = 0;
};

Walked failed_at(int dir, std::string_view name, int error) {
  Walked w;
  w.error = error;
  if (std::string real = location(dir); !real.empty()) w.failed = join(real, name);
  return w;
}

// Resolves an absolute, normalised path one name at a time from descriptors, following links as
// the kernel would, so that a failure is placed where it happened, in the same walk that would
// have opened the object: nothing is looked at again by name.
Walked walk(const std::string& normalized) {
  std::deque<std::string> todo;
  for (auto part : split_components(normalized)) todo.emplace_back(part);
  UniqueFd cur(open_retrying("/", O_PATH | O_DIRECTORY));
  if (!cur.valid()) return {UniqueFd(), "", errno};
  int links = 0;
  while (!todo.empty()) {
    const std::string name = std::move(todo.front());
    todo.pop_front();
    if (name == ".") continue;
    UniqueFd next(::openat(cur.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return failed_at(cur.get(), name, errno);
    struct stat st;
    if (::fstat(next.get(), &st) != 0) return failed_at(cur.get(), name, errno);
    if (!S_ISLNK(st.st_mode)) {
      cur = std::move(next);
      continue;
    }
    if (++links > kMaxLinks) return failed_at(cur.get(), name, ELOOP);
    char target[PATH_MAX + 1];
    ssize_t n = ::readlinkat(next.get(), "", target, PATH_MAX);
    if (n <= 0) return failed_at(cur.get(), name, n < 0 ? errno : ENOENT);
    const std::string_view to(target, static_cast<size_t>(n));
    auto parts = split_components(to);
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.emplace_front(*it);
    if (to[0] == '/') {
      cur = UniqueFd(open_retrying("/", O_PATH | O_DIRECTORY));
      if (!cur.valid()) return {UniqueFd(), "", errno};
    }
  }
  return {std::move(cur), "", 0};
}

}  // namespace

std::vector<std::string_view> split_components(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = s.find('/', i);
    if (j == std::string_view::npos) j = s.size();
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::optional<std::string> normalize_absolute(std::string_view path) {
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string_view::npos)
    return std::nullopt;
  std::vector<std::string_view> out;
  for (auto part : split_components(path)) {
    if (part == ".") continue;
    if (part == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(part);
  }
  std::string result;
  for (auto part : out) {
    result += '/';
    result += part;
  }
  return result.empty() ? std::string("/") : result;
}

bool within(std::string_view path, std::string_view folder) {
  while (folder.size() > 1 && folder.ends_with('/')) folder.remove_suffix(1);
  if (folder.empty() || folder[0] != '/' || !path.starts_with(folder)) return false;
  if (path.size() == folder.size() || folder == "/") return true;
  return path[folder.size()] == '/';
}

std::string resolve_existing(const std::string& normalized, Follow follow) {
  if (follow == Follow::NotFinal) {
    if (normalized == "/") return "/";
    std::string parent = resolve_existing(parent_of(normalized), Follow::Final);
    return join(parent, normalized.substr(normalized.rfind('/') + 1));
  }
  std::string head = normalized;
  std::vector<std::string> tail;
  while (true) {
    if (auto real = real_path(head)) {
      std::string out = *real;
      for (auto it = tail.rbegin(); it != tail.rend(); ++it) out = join(out, *it);
      return out;
    }
    if (head == "/") return normalized;
    tail.push_back(head.substr(head.rfind('/') + 1));
    head = parent_of(head);
  }
}

std::vector<std::string> forms_of(std::string_view folder) {
  auto normalized = normalize_absolute(folder);
  if (!normalized) return {};
  std::string real = resolve_existing(*normalized, Follow::Final);
  return {std::move(*normalized), std::move(real)};
}

std::string descriptor_path(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

std::string location(int fd) {
  struct stat st;
  // A deleted file keeps no name to judge it by (the kernel appends " (deleted)").
  if (::fstat(fd, &st) != 0 || (!S_ISDIR(st.st_mode) && st.st_nlink == 0)) return {};
  char target[PATH_MAX + 1];
  ssize_t n = ::readlink(descriptor_path(fd).c_str(), target, PATH_MAX);
  if (n <= 0 || target[0] != '/') return {};
  return std::string(target, static_cast<size_t>(n));
}

namespace {

// A path too deep for its descriptor to be named, opened beneath the granted folder it is written
// in.
struct Beneath {
  UniqueFd fd;
  std::string real;
};

Beneath beneath(const std::string& path, const Folders& folders, int flags) {
  for (const std::string& folder : folders.granted) {
    if (!within(path, folder) || path.size() == folder.size()) continue;
    UniqueFd base(open_retrying(folder, O_PATH | O_DIRECTORY));
    std::string base_real = base.valid() ? location(base.get()) : std::string();
    if (base_real.empty()) continue;
    const std::string rel = path.substr(folder == "/" ? 1 : folder.size() + 1);
    UniqueFd fd = open_located(Located{base_real, rel}, flags);
    if (fd.valid()) return {std::move(fd), join(base_real, rel)};
  }
  return {};
}

struct Reopened {
  UniqueFd fd;
  int error = 0;
};

// The object a walk reached, opened as the caller asked: through its descriptor, so it is the
// very object judged. A descriptor the fast open gave back already is kept.
Reopened reopen(UniqueFd fd, int flags) {
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return {UniqueFd(), errno};
  if ((flags & O_DIRECTORY) && !S_ISDIR(st.st_mode)) return {UniqueFd(), ENOTDIR};
  const int mode = ::fcntl(fd.get(), F_GETFL);
  if (mode < 0) return {UniqueFd(), errno};
  if ((flags & O_PATH) || !(mode & O_PATH)) return {std::move(fd), 0};
  UniqueFd opened(open_retrying(descriptor_path(fd.get()), flags));
  if (!opened.valid()) return {UniqueFd(), errno};
  return {std::move(opened), 0};
}

}  // namespace

Decision open(std::string_view path, Use use, const Folders& folders) {
  Decision d;
  auto normalized = normalize_absolute(path);
  if (!normalized) return d;
  if (use == Use::Entry && touches_withheld(*normalized, folders.withheld)) {
    d.verdict = Verdict::Withheld;
    return d;
  }
  if (!inside(*normalized, folders.granted, folders.below_only)) return d;

  std::string opened_as = *normalized;
  int flags = O_RDONLY | O_DIRECTORY;
  if (use == Use::Entry) {
    if (*normalized == "/") return d;
    opened_as = parent_of(*normalized);
    d.name = normalized->substr(normalized->rfind('/') + 1);
    flags = O_PATH | O_DIRECTORY;
  } else if (use == Use::Read) {
    flags = O_RDONLY | O_NONBLOCK | O_NOCTTY;
  }
  d.fd = UniqueFd(open_retrying(opened_as, flags));
  if (!d.fd.valid()) {
    // The name is walked from descriptors instead: the answer, an object or a failure, is that
    // walk's alone, and a failure is told only where it happened inside. A link leading out
    // that fails must not say whether its target exists, nor may a name swapped meanwhile.
    Walked w = walk(opened_as);
    if (!w.fd.valid()) {
      if (!w.failed.empty() && inside(w.failed, folders.granted, folders.below_only)) {
        d.verdict = Verdict::Failed;
        d.error = w.error;
      }
      return d;
    }
    d.fd = std::move(w.fd);
  }
  std::string real = location(d.fd.get());
  if (real.empty() && opened_as.size() >= kPieceBytes) {
    // The kernel cannot name a descriptor this deep: opened again beneath the granted folder the
    // path is written in, through no link, it lies where that folder does, joined with the rest.
    Beneath b = beneath(opened_as, folders, flags);
    d.fd = std::move(b.fd);
    real = std::move(b.real);
  }
  if (!real.empty() && use == Use::Entry) real = join(real, d.name);
  if (real.empty() || !inside(real, folders.granted, folders.below_only)) {
    d.fd.reset();
    return d;
  }
  if (Reopened r = reopen(std::move(d.fd), flags); r.fd.valid()) {
    d.fd = std::move(r.fd);
  } else {
    d.verdict = Verdict::Failed;
    d.error = r.error;
    return d;
  }
  d.real = std::move(real);
  d.verdict = use == Use::Entry && touches_withheld(d.real, folders.withheld) ? Verdict::Withheld
                                                                              : Verdict::Opened;
  return d;
}

std::string forbidden_text(std::string_view path) {
  return "forbidden path: " + utf8::quote_input(path);
}

Folders granted(const AppHandle& app) {
  Folders folders;
  if (app.granted_folders) folders.granted = app.granted_folders();
  return folders;
}

UniqueFd open_located(const Located& at, int flags) {
  UniqueFd base(openat2_fd(AT_FDCWD, at.base, O_PATH | O_DIRECTORY, kNoLinks));
  if (!base.valid() || at.rel.empty()) {
    if (!base.valid() || (flags & O_PATH)) return base;
    return UniqueFd(openat2_fd(base.get(), ".", flags, RESOLVE_BENEATH | kNoLinks));
  }
  // The kernel takes at most PATH_MAX bytes per call, so a deeper path is walked in pieces, each
  // opened beneath the folder the last one reached. With no ".." in `rel` and no symlink
  // followed, every piece stays beneath the base as the whole path would.
  std::string_view rest = at.rel;
  while (rest.size() > kPieceBytes) {
    size_t cut = rest.rfind('/', kPieceBytes);
    if (cut == std::string_view::npos || cut == 0) {
      errno = ENAMETOOLONG;
      return UniqueFd();
    }
    UniqueFd next(openat2_fd(base.get(), std::string(rest.substr(0, cut)), O_PATH | O_DIRECTORY,
                             RESOLVE_BENEATH | kNoLinks));
    if (!next.valid()) return next;
    base = std::move(next);
    rest.remove_prefix(cut + 1);
  }
  return UniqueFd(openat2_fd(base.get(), std::string(rest), flags, RESOLVE_BENEATH | kNoLinks));
}

LocatedEntry open_located_parent(const Located& at) {
  if (at.rel.empty()) {
    if (at.base == "/") return {UniqueFd(openat2_fd(AT_FDCWD, "/", O_PATH | O_DIRECTORY, 0)), "."};
    std::string parent = parent_of(at.base);
    return {UniqueFd(openat2_fd(AT_FDCWD, parent, O_PATH | O_DIRECTORY, kNoLinks)),
            at.base.substr(at.base.rfind('/') + 1)};
  }
  auto slash = at.rel.rfind('/');
  std::string name = slash == std::string::npos ? at.rel : at.rel.substr(slash + 1);
  Located dir{at.base, slash == std::string::npos ? "" : at.rel.substr(0, slash)};
  return {open_located(dir, O_PATH | O_DIRECTORY), name};
}

}  // namespace korvo::grant
