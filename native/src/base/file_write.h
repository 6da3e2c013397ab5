// Writing files: every byte through write(2) despite interruptions and short writes, and
// replacing a file so that readers see either the old or the new one, never part of it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/handles.h"
#include "base/result.h"

namespace korvo::file_write {

// How much of a replacement must survive a power loss once it has returned.
enum class Sync {
  none,             // a cache: the next run recomputes what a crash loses
  file,             // the new contents are on disk before the rename
  file_and_folder,  // and the rename itself: the folder is flushed afterwards
};

struct Options {
  Sync sync = Sync::none;
  mode_t mode = 0600;  // of the new file, before the umask
  // A temporary file under this fixed name (created or truncated) instead of a fresh hidden one:
  // a download's, which the next attempt at the same target removes first.
  std::filesystem::path temp;
  // A failed or abandoned replacement leaves what it wrote behind; only discard() removes it.
  bool keep_partial = false;
};

enum class Step { create, write, sync, close, rename };

// Which step failed, its errno, and the temporary file (already removed, unless kept).
struct Failure {
  Step step = Step::create;
  int code = 0;
  std::filesystem::path temp;

  // "cannot create <temp>: ...", "write failed: ...", "fsync failed: ...", "close failed: ...",
  // "rename failed: ...".
  std::string message() const;
};

struct Outcome {
  std::optional<Failure> failure;

  bool ok() const { return !failure; }
  explicit operator bool() const { return ok(); }
  Status status() const;  // the failure's message as an error
};

// Writes all of `bytes` to `fd`; the error is the operating system's text for errno.
Status write_all(int fd, std::string_view bytes);

// Replaces `target` with `bytes` through a fresh temporary file in the same folder, which any
// failure removes. The folder must exist.
Outcome replace(const std::filesystem::path& target, std::string_view bytes,
                const Options& options = {});

// The same, written piece by piece (downloads): open, write as often as needed, commit. An
// uncommitted or failed replacement removes its temporary file when it ends, unless it keeps it.
class Replacement {
 public:
  Replacement() = default;
  Replacement(Replacement&&) noexcept;
  Replacement& operator=(Replacement&&) noexcept;
  ~Replacement();

  Outcome open(const std::filesystem::path& target, const Options& options = {});
  Outcome write(std::string_view bytes);
  // Flushes as the options ask and closes the file, which may then be read (checked) before
  // the commit; nothing more can be written.
  Outcome finish();
  // Finishes if that is not done yet, renames over the target; the replacement is then over.
  Outcome commit();
  // Removes the temporary file now; nothing happens to the target.
  void discard();

  const std::filesystem::path& temp_path() const { return temp_; }
  int fd() const { return fd_.get(); }

 private:
  Outcome fail(Step step, int code);
  void abandon();  // the end of an uncommitted replacement: discard, or keep as asked

  std::filesystem::path target_;
  std::filesystem::path temp_;
  Options options_;
  UniqueFd fd_;
  bool finished_ = false;
};

}  // namespace korvo::file_write
