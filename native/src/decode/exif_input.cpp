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

Result<FileReader> FileReader::open(const std::string& path) {
  auto opened = regular_file::open(path);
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
