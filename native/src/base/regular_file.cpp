/*
 * Opens a path or takes over a descriptor, lets only regular files through, and reads them under a
 * byte limit. read chains the steps: open passes its descriptor to adopt for the check, the
 * reported size is tested, then read_to_end collects the bytes. The limit is tested twice because
 * the size from fstat is only a snapshot.
 */
#include "base/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/os_error.h"

namespace korvo::regular_file {
namespace {

std::string too_large(uint64_t size, uint64_t max_bytes) {
  return "the file of " + std::to_string(size) + " bytes exceeds the limit of " +
         std::to_string(max_bytes) + " bytes";
}

}  // namespace

Result<Opened> adopt(UniqueFd fd) {
  if (!fd.valid()) return err(os_error(EBADF));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return err(os_error(errno));
  // The check is on the open descriptor, not the path, so a file swapped in under the same name
  // afterwards can't change what was checked.
  if (!S_ISREG(st.st_mode)) return err(kNotRegular);
  // Reads of a regular file never block anyway; the flag is cleared so that a caller who hands
  // the descriptor on sees an ordinary one.
  if (int flags = ::fcntl(fd.get(), F_GETFL); flags >= 0 && (flags & O_NONBLOCK))
    (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return Opened{std::move(fd), uint64_t(st.st_size)};
}

Result<Opened> open(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return err(os_error(errno));
  return adopt(std::move(fd));
}

Status read_to_end(int fd, std::vector<uint8_t>& data, uint64_t max_bytes) {
  uint8_t buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(os_error(errno));
    if (n == 0) return ok_status();
    // Counts what `data` already holds and refuses before appending. With a limit of 100000, a
    // first read of 65536 bytes is kept and a second of 40000 is refused at 105536.
    if (data.size() + size_t(n) > max_bytes)
      return err("the file exceeds the limit of " + std::to_string(max_bytes) + " bytes");
    data.insert(data.end(), buf, buf + n);
  }
}

Result<std::vector<uint8_t>> read(const std::filesystem::path& path, uint64_t max_bytes) {
  auto opened = open(path);
  if (!opened) return std::move(opened).take_error();
  // Tested before the reserve, so the limit also bounds the memory set aside.
  if (opened->size > max_bytes) return err(too_large(opened->size, max_bytes));
  std::vector<uint8_t> data;
  data.reserve(size_t(opened->size));
  if (Status s = read_to_end(opened->fd.get(), data, max_bytes); !s)
    return std::move(s).take_error();
  return data;
}

}  // namespace korvo::regular_file
