#include "decode/exif_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/regular_file.h"

namespace korvo::exif {
namespace {

constexpr size_t kFileBufferBytes = 8 * 1024;

}  // namespace

bool MemoryReader::read_at(uint64_t offset, uint8_t* out, size_t n) {
  if (offset > size_ || n > size_ - offset) return false;
  if (n) std::memcpy(out, data_ + offset, n);
  return true;
}

namespace {

// open(2) of a path of any length: the kernel takes at most PATH_MAX bytes per call, so a longer
// absolute path is walked in pieces, each opened from the folder the last one reached, following
// symlinks as one open of the whole path would.
int open_any_length(const std::string& path, int flags) {
  constexpr size_t kPiece = 2048;
  if (path.size() < kPiece || path[0] != '/') return ::open(path.c_str(), flags);
  UniqueFd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::string_view rest = std::string_view(path).substr(1);
  while (dir.valid() && rest.size() > kPiece) {
    size_t cut = rest.rfind('/', kPiece);
    if (cut == std::string_view::npos || cut == 0) {
      errno = ENAMETOOLONG;
      return -1;
    }
    dir = UniqueFd(::openat(dir.get(), std::string(rest.substr(0, cut)).c_str(),
                            O_PATH | O_DIRECTORY | O_CLOEXEC));
    rest.remove_prefix(cut + 1);
  }
  if (!dir.valid()) return -1;
  return ::openat(dir.get(), std::string(rest).c_str(), flags);
}

}  // namespace

Result<FileReader> FileReader::open(const std::string& path) {
  int fd = open_any_length(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return err(std::error_code(errno, std::generic_category()).message());
  auto opened = regular_file::adopt(UniqueFd(fd));
  if (opened) return FileReader(std::move(opened->fd), opened->size);
  // A FIFO, a device or a folder holds nothing to read: it reads as no EXIF data.
  if (opened.error() == regular_file::kNotRegular) return FileReader(UniqueFd(), 0);
  return std::move(opened).take_error();
}

FileReader::FileReader(UniqueFd fd, uint64_t size)
    : fd_(std::move(fd)), size_(size), buffer_(kFileBufferBytes) {}

bool FileReader::read_direct(uint64_t offset, uint8_t* out, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd_.get(), out + done, n - done, off_t(offset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && error_ == 0) error_ = errno;
    if (r <= 0) return false;
    done += size_t(r);
  }
  return true;
}

bool FileReader::read_at(uint64_t offset, uint8_t* out, size_t n) {
  if (offset > size_ || n > size_ - offset) return false;
  if (n == 0) return true;
  if (n > buffer_.size()) return read_direct(offset, out, n);
  if (offset < buffer_offset_ || offset + n > buffer_offset_ + buffer_len_) {
    size_t fill = size_t(std::min<uint64_t>(buffer_.size(), size_ - offset));
    buffer_len_ = 0;
    if (!read_direct(offset, buffer_.data(), fill)) return false;
    buffer_offset_ = offset;
    buffer_len_ = fill;
  }
  std::memcpy(out, buffer_.data() + (offset - buffer_offset_), n);
  return true;
}

}  // namespace korvo::exif
