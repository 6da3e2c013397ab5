/*
 * Walks the protocol-buffer encoding of a model file and refuses it if a tensor keeps its data
 * outside the file. The walk follows only the fields that can lead to a tensor and steps over the
 * rest by length, so the weights need not be decoded. Bytes come through a reader with one window,
 * and the first error ends the scan. The descriptor that was checked is the one handed back, and a
 * path can be made from it so that a loader opens that same file.
 */
#include "ai/model_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/os_error.h"
#include "base/regular_file.h"

namespace korvo::ai::model_file {
namespace {

// The messages that can hold a tensor, directly or through a graph.
enum class Kind { Model, TrainingInfo, Function, Graph, Node, Attribute, SparseTensor, Tensor };

// The field of `kind` that holds a message, and which; Tensor is handled on its own.
struct Child {
  Kind parent;
  uint32_t field;
  Kind kind;
};
// Decides where the scan descends; a field without a row here is skipped whole. Graph, Node and
// Attribute form a cycle, which is how graphs nest. A field that can hold a tensor and has no row
// would let external data pass unnoticed.
constexpr Child kChildren[] = {
    {Kind::Model, 7, Kind::Graph},
    {Kind::Model, 20, Kind::TrainingInfo},
    {Kind::Model, 25, Kind::Function},
    {Kind::TrainingInfo, 1, Kind::Graph},
    {Kind::TrainingInfo, 2, Kind::Graph},
    {Kind::Function, 7, Kind::Node},
    {Kind::Function, 11, Kind::Attribute},
    {Kind::Graph, 1, Kind::Node},
    {Kind::Graph, 5, Kind::Tensor},
    {Kind::Graph, 15, Kind::SparseTensor},
    {Kind::Node, 5, Kind::Attribute},
    {Kind::Attribute, 5, Kind::Tensor},
    {Kind::Attribute, 6, Kind::Graph},
    {Kind::Attribute, 10, Kind::Tensor},
    {Kind::Attribute, 11, Kind::Graph},
    {Kind::Attribute, 22, Kind::SparseTensor},
    {Kind::Attribute, 23, Kind::SparseTensor},
    {Kind::SparseTensor, 1, Kind::Tensor},
    {Kind::SparseTensor, 2, Kind::Tensor},
};
constexpr uint32_t kTensorExternalData = 13;
constexpr uint32_t kTensorDataLocation = 14;
constexpr uint64_t kLocationExternal = 1;

// Graphs nest through attributes (If, Loop, Scan); real models go a few levels deep.
constexpr int kMaxDepth = 64;

// Used for bad encoding only; a failed read reports the system's error instead.
constexpr const char* kMalformed = "the file is not a valid model";

// Reads at offsets through one window of the file.
class Reader {
 public:
  // Borrows the descriptor and does not close it. The window is 65536 bytes.
  Reader(int fd, uint64_t size) : fd_(fd), size_(size), window_(1 << 16) {}

  uint64_t size() const { return size_; }

  // The byte at `at`, refilling the window around it; false past the end or on a read error.
  bool byte(uint64_t at, uint8_t& out) {
    if (at >= size_) return false;
    if (at < start_ || at >= start_ + filled_) {
      // Emptied before reading, so a failed refill does not leave old bytes counted as valid for
      // the new start.
      filled_ = 0;
      start_ = at;
      const size_t want = size_t(std::min<uint64_t>(window_.size(), size_ - at));
      while (filled_ < want) {
        // Reads at an explicit offset, so the descriptor's own file position does not move.
        ssize_t n = ::pread(fd_, window_.data() + filled_, want - filled_, off_t(at + filled_));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          // Reaching the end early means the file is shorter than the size given, which is
          // reported as an I/O error.
          failed_ = n < 0 ? errno : EIO;
          return false;
        }
        filled_ += size_t(n);
      }
    }
    out = window_[size_t(at - start_)];
    return true;
  }
  // Decodes seven bits per byte, lowest group first, until a byte without the high bit: AC 02
  // gives 44 + 256 = 300. It advances at, stops at the enclosing message's end and accepts at most
  // ten bytes.
  bool varint(uint64_t& at, uint64_t end, uint64_t& out) {
    out = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      uint8_t b;
      if (at >= end || !byte(at, b)) return false;
      ++at;
      out |= uint64_t(b & 0x7F) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  }
  int failed() const { return failed_; }

 private:
  int fd_;
  uint64_t size_;
  std::vector<uint8_t> window_;
  uint64_t start_ = 0;
  size_t filled_ = 0;
  int failed_ = 0;
};

bool child_of(Kind parent, uint32_t field, Kind& kind) {
  for (const Child& c : kChildren)
    if (c.parent == parent && c.field == field) {
      kind = c.kind;
      return true;
    }
  return false;
}

// A false from the reader can mean a failed read or bad data; the stored error number tells which.
Status malformed(const Reader& in) {
  if (in.failed()) return err(os_error(in.failed()));
  return err(kMalformed);
}

// The message of `kind` in [at, end).
Status scan(Reader& in, Kind kind, uint64_t at, uint64_t end, int depth) {
  // Each nested message adds a level, so a graph inside an attribute lies three levels below the
  // graph around it. The limit bounds the recursion and with it the stack.
  if (depth > kMaxDepth) return err("the model's graphs nest too deeply");
  while (at < end) {
    uint64_t tag;
    if (!in.varint(at, end, tag)) return malformed(in);
    // The low three bits are the wire type and the rest the field number: tag 58 is field 7 with
    // type 2, which in a Model is its graph.
    const uint32_t field = uint32_t(tag >> 3);
    const uint32_t wire = uint32_t(tag & 7);
    if (field == 0) return malformed(in);
    switch (wire) {
      case 0: {
        uint64_t value;
        if (!in.varint(at, end, value)) return malformed(in);
        if (kind == Kind::Tensor && field == kTensorDataLocation && value == kLocationExternal)
          return err(kExternalData);
        break;
      }
      case 1:
        if (end - at < 8) return malformed(in);
        at += 8;
        break;
      case 5:
        if (end - at < 4) return malformed(in);
        at += 4;
        break;
      case 2: {
        uint64_t length;
        // Compared with the bytes left, since at + length could overflow for a huge length.
        if (!in.varint(at, end, length) || length > end - at) return malformed(in);
        // The field's presence is enough to refuse, whatever it holds and wherever the location
        // field stands.
        if (kind == Kind::Tensor && field == kTensorExternalData) return err(kExternalData);
        // A packed repeated data_location is read as the varints it holds.
        if (kind == Kind::Tensor && field == kTensorDataLocation) {
          for (uint64_t p = at; p < at + length;) {
            uint64_t value;
            if (!in.varint(p, at + length, value)) return malformed(in);
            if (value == kLocationExternal) return err(kExternalData);
          }
        }
        Kind sub;
        if (child_of(kind, field, sub)) {
          if (Status s = scan(in, sub, at, at + length, depth + 1); !s) return s;
        }
        // Moves past the whole field whether or not it was scanned, so parsing resumes at the next
        // tag.
        at += length;
        break;
      }
      default:  // groups, unused by the format
        return malformed(in);
    }
  }
  return ok_status();
}

}  // namespace

// The file is a single Model message without a length of its own, so its range is the whole file.
Status check_tensors_inline(int fd, uint64_t size) {
  Reader in(fd, size);
  return scan(in, Kind::Model, 0, size, 0);
}

Result<UniqueFd> open_checked(const std::string& path) {
  auto opened = regular_file::open(path);
  if (!opened) return std::move(opened).take_error();
  if (Status s = check_tensors_inline(opened->fd.get(), opened->size); !s)
    return std::move(s).take_error();
  // On the error paths above the descriptor stays in opened and is released there; only a file
  // that passed is handed to the caller.
  return std::move(opened->fd);
}

// The path works only within this process and only while the descriptor stays open, so the caller
// must keep it until loading is done.
std::string descriptor_path(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

}  // namespace korvo::ai::model_file
