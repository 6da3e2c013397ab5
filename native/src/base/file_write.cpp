/*
 * Puts new contents into a temporary file and renames that over the target. `replace` runs the
 * whole sequence of open, write and commit on one Replacement, and commit calls finish when the
 * caller has not. While `temp_` is set, this object still has to remove, keep or rename that file;
 * steps that fail after the open go through `fail`, which ends the replacement.
 */
#include "base/file_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/os_error.h"

namespace korvo::file_write {
namespace {

std::atomic<uint64_t> g_counter{0};

// Hidden, unique to this process and call, and ending in ".tmp" so that leftovers are plain.
std::filesystem::path temp_beside(const std::filesystem::path& target) {
  // In the target's own folder, since rename(2) cannot cross file systems. In process 812 the
  // first call for "a.json" gives ".a.json.812-0.tmp".
  return target.parent_path() /
         ("." + target.filename().string() + "." + std::to_string(::getpid()) + "-" +
          std::to_string(g_counter.fetch_add(1)) + ".tmp");
}

}  // namespace

std::string Failure::message() const {
  std::string why = os_error(code);
  switch (step) {
    case Step::create:
      return "cannot create " + temp.string() + ": " + why;
    case Step::write:
      return "write failed: " + why;
    case Step::sync:
      return "fsync failed: " + why;
    case Step::close:
      return "close failed: " + why;
    case Step::rename:
      return "rename failed: " + why;
  }
  return why;
}

Status Outcome::status() const {
  if (failure) return err(failure->message());
  return ok_status();
}

Status write_all(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // A short write moves `done` on: if 4 of 10 bytes are taken, the next call offers the
    // remaining 6.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(os_error(errno));
    }
    // A write that takes nothing sets no errno, and repeating it could loop forever, so it counts
    // as an I/O error.
    if (n == 0) return err(os_error(EIO));
    done += static_cast<size_t>(n);
  }
  return ok_status();
}

Outcome replace(const std::filesystem::path& target, std::string_view bytes,
                const Options& options) {
  Replacement r;
  if (Outcome o = r.open(target, options); !o) return o;
  if (Outcome o = r.write(bytes); !o) return o;
  return r.commit();
}

// The exchange leaves the source's path empty, which a plain move does not promise; otherwise its
// destructor could unlink the file that now belongs here.
Replacement::Replacement(Replacement&& o) noexcept
    : target_(std::move(o.target_)),
      temp_(std::exchange(o.temp_, {})),
      options_(o.options_),
      fd_(std::move(o.fd_)),
      finished_(o.finished_) {}

Replacement& Replacement::operator=(Replacement&& o) noexcept {
  if (this != &o) {
    // Ends this object's own replacement while its old path and options are still in place.
    abandon();
    target_ = std::move(o.target_);
    temp_ = std::exchange(o.temp_, {});
    options_ = o.options_;
    fd_ = std::move(o.fd_);
    finished_ = o.finished_;
  }
  return *this;
}

Replacement::~Replacement() {
  abandon();
}

void Replacement::discard() {
  fd_.reset();
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

void Replacement::abandon() {
  if (!options_.keep_partial) return discard();
  fd_.reset();
  temp_.clear();
}

Outcome Replacement::fail(Step step, int code) {
  // Copies the path before abandon() clears it; `code` was likewise taken from errno before the
  // cleanup calls could change it.
  Failure f{step, code, temp_};
  abandon();
  return Outcome{std::move(f)};
}

Outcome Replacement::open(const std::filesystem::path& target, const Options& options) {
  abandon();
  target_ = target;
  options_ = options;
  finished_ = false;
  const bool named = !options.temp.empty();
  std::filesystem::path temp = named ? options.temp : temp_beside(target);
  // A fresh name with O_EXCL never reuses (or follows a link at) a name that something else put
  // there; a fixed name is the caller's own and is created or truncated.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (named ? O_TRUNC : O_EXCL);
  fd_.reset(::open(temp.c_str(), flags, options.mode));
  if (!fd_.valid()) return Outcome{Failure{Step::create, errno, temp}};
  // Recorded only once the open has succeeded, so a name that something else already holds is
  // never unlinked here.
  temp_ = std::move(temp);
  return {};
}

Outcome Replacement::write(std::string_view bytes) {
  if (!fd_.valid() || finished_) return fail(Step::write, EBADF);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Step::write, errno);
    if (n == 0) return fail(Step::write, EIO);
    done += static_cast<size_t>(n);
  }
  return {};
}

Outcome Replacement::finish() {
  if (!fd_.valid()) return fail(Step::write, EBADF);
  if (options_.sync != Sync::none && ::fsync(fd_.get()) != 0) return fail(Step::sync, errno);
  // release() gives up the descriptor first, so a failed close is not repeated on a number that
  // another thread may have been given meanwhile.
  if (::close(fd_.release()) != 0) return fail(Step::close, errno);
  finished_ = true;
  return {};
}

Outcome Replacement::commit() {
  if (!finished_) {
    if (Outcome o = finish(); !o) return o;
  }
  // A replacement discarded after finish() has no temporary file left to rename.
  if (temp_.empty()) return fail(Step::rename, EBADF);
  if (::rename(temp_.c_str(), target_.c_str()) != 0) return fail(Step::rename, errno);
  // The file now bears the target's name, so the destructor must find nothing to remove.
  temp_.clear();
  finished_ = false;
  if (options_.sync == Sync::file_and_folder) {
    // The target is already replaced by now, so failing to open or flush the folder is not
    // reported.
    UniqueFd dir(::open(target_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid()) ::fsync(dir.get());
  }
  return {};
}

}  // namespace korvo::file_write
