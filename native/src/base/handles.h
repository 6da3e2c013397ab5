// RAII owners for the C handles the program uses.
#pragma once

#include <unistd.h>

#include <memory>
#include <utility>

#include <glib-object.h>

namespace korvo {

// A file descriptor, closed once.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// A GObject reference, unreferenced once.
template <class T>
class GRef {
 public:
  GRef() = default;
  // Takes ownership of a reference the caller already holds.
  explicit GRef(T* p) : p_(p) {}
  GRef(const GRef& o) : p_(o.p_) {
    if (p_) g_object_ref(p_);
  }
  GRef& operator=(GRef o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  GRef(GRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ~GRef() {
    if (p_) g_object_unref(p_);
  }
  T* get() const { return p_; }
  T* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// A GError, freed once.
struct GErrorDeleter {
  void operator()(GError* e) const { g_error_free(e); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

// Memory from g_malloc.
struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};
template <class T>
using GFreePtr = std::unique_ptr<T, GFreeDeleter>;

// Any C resource with a free function: CHandle<sqlite3_stmt, sqlite3_finalize> and the like.
template <class T, auto Free>
struct CFree {
  void operator()(T* p) const {
    if (p) Free(p);
  }
};
template <class T, auto Free>
using CHandle = std::unique_ptr<T, CFree<T, Free>>;

}  // namespace korvo
