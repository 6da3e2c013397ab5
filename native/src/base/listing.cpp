/*
 * Walks an open folder through a directory stream and hands each usable entry to the callback,
 * working out its kind and, on request, its status relative to the same descriptor.
 */
#include "base/listing.h"

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>

#include "base/utf8.h"

namespace korvo::listing {

int read(UniqueFd dir, bool file_status, const std::function<void(const Entry&)>& each) {
  const int dir_fd = dir.get();
  CHandle<DIR, closedir> stream(::fdopendir(dir_fd));
  if (!stream) return errno;
  // The stream now owns the descriptor; without the release it would be closed twice.
  dir.release();
  while (true) {
    // readdir returns null both at the end and on error; only errno tells them apart, and the
    // callback may have changed it.
    errno = 0;
    dirent* entry = ::readdir(stream.get());
    if (!entry) return errno;
    std::string_view name = entry->d_name;
    if (name == "." || name == ".." || !utf8::is_valid(name)) continue;
    unsigned char type = entry->d_type;
    struct stat st;
    bool have_stat = false;
    if (type == DT_UNKNOWN) {
      if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      have_stat = true;
      type = S_ISDIR(st.st_mode)   ? DT_DIR
             : S_ISREG(st.st_mode) ? DT_REG
             : S_ISLNK(st.st_mode) ? DT_LNK
                                   : DT_UNKNOWN;
    }
    const Kind kind = type == DT_DIR   ? Kind::Folder
                      : type == DT_REG ? Kind::File
                      : type == DT_LNK ? Kind::Link
                                       : Kind::Other;
    const struct stat* status = nullptr;
    if (file_status && kind == Kind::File) {
      if (!have_stat) have_stat = ::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
      if (have_stat && S_ISREG(st.st_mode)) status = &st;
    }
    // The name and status point into storage reused for the next entry, so the callback must copy
    // what it keeps.
    each(Entry{name, kind, status});
  }
}

}  // namespace korvo::listing
