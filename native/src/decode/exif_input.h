// Random-access input for the EXIF reader: the bytes of a file or of memory, and bounded windows
// into them. Every read says whether all the bytes it asked for were there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/handles.h"
#include "base/result.h"

namespace korvo::exif {

// Random access to the bytes being parsed.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual uint64_t size() const = 0;
  // Reads exactly `n` bytes at `offset`; false when they are not all there.
  virtual bool read_at(uint64_t offset, uint8_t* out, size_t n) = 0;
};

class MemoryReader final : public ByteReader {
 public:
  MemoryReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint64_t size() const override { return size_; }
  bool read_at(uint64_t offset, uint8_t* out, size_t n) override;

 private:
  const uint8_t* data_;
  size_t size_;
};

// A regular file read through an 8 KiB buffer. Opening never blocks (FIFOs and devices read as
// empty input).
class FileReader final : public ByteReader {
 public:
  // The open error is the operating system's text.
  static Result<FileReader> open(const std::string& path);
  uint64_t size() const override { return size_; }
  bool read_at(uint64_t offset, uint8_t* out, size_t n) override;
  // The error number of the first read the system failed, 0 when none did. A parser takes a
  // failed read for missing bytes; the caller asks here whether the file was read whole.
  int error() const { return error_; }

 private:
  FileReader(UniqueFd fd, uint64_t size);
  bool read_direct(uint64_t offset, uint8_t* out, size_t n);
  UniqueFd fd_;
  uint64_t size_ = 0;
  std::vector<uint8_t> buffer_;
  uint64_t buffer_offset_ = 0;
  size_t buffer_len_ = 0;
  int error_ = 0;
};

// A bounded part of the input: every read is checked against its length.
struct Window {
  ByteReader* in = nullptr;
  uint64_t base = 0;
  uint64_t len = 0;

  bool read(uint64_t offset, uint8_t* out, size_t n) const {
    if (offset > len || n > len - offset) return false;
    return in->read_at(base + offset, out, n);
  }
};

// A bounds-checked cursor over bytes already in memory.
struct Cursor {
  const std::vector<uint8_t>& data;
  size_t pos = 0;
  bool ok = true;

  bool has(uint64_t n) const { return ok && n <= data.size() - pos; }
  uint64_t uint(size_t n) {  // n is at most 8
    if (!has(n)) {
      ok = false;
      return 0;
    }
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | data[pos + i];
    pos += n;
    return v;
  }
  void skip(uint64_t n) {
    if (!has(n)) {
      ok = false;
      return;
    }
    pos += size_t(n);
  }
};

inline uint16_t be16(const uint8_t* p) {
  return uint16_t(p[0] << 8 | p[1]);
}
inline uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline uint64_t be64(const uint8_t* p) {
  return uint64_t(be32(p)) << 32 | be32(p + 4);
}
inline uint32_t le32(const uint8_t* p) {
  return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}
inline uint32_t fourcc(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 |
         uint32_t(uint8_t(s[2])) << 8 | uint8_t(s[3]);
}

}  // namespace korvo::exif
