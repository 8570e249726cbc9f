#pragma once
// The owner of one open file descriptor: closes it when the owner goes, on
// every exit path, so that no error branch has to remember a close of its
// own. Move-only; a moved-from or empty owner holds -1.

#include <unistd.h>

#include <utility>

namespace pelmo {

class TFileDescriptor {
 public:
  TFileDescriptor() = default;
  // Takes over fd; a negative value (a failed open) makes an empty owner.
  explicit TFileDescriptor(int fd) noexcept : fd_(fd < 0 ? -1 : fd) {}
  ~TFileDescriptor() { Reset(); }

  TFileDescriptor(TFileDescriptor&& other) noexcept : fd_(other.Release()) {}
  TFileDescriptor& operator=(TFileDescriptor&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  TFileDescriptor(const TFileDescriptor&) = delete;
  TFileDescriptor& operator=(const TFileDescriptor&) = delete;

  int Get() const noexcept { return fd_; }
  bool Valid() const noexcept { return fd_ >= 0; }

  // Gives the descriptor up without closing it; the owner is empty after.
  [[nodiscard]] int Release() noexcept { return std::exchange(fd_, -1); }

  // Closes the descriptor held (if any) and takes over fd.
  void Reset(int fd = -1) noexcept {
    const int old = std::exchange(fd_, fd < 0 ? -1 : fd);
    if (old >= 0) ::close(old);
  }

  // Closes now and tells whether close succeeded (errno says why not): a
  // write-back error of a file may show only here. The owner is empty after
  // either way; close is never retried, as Linux frees the number even when
  // it fails.
  bool Close() noexcept {
    const int old = std::exchange(fd_, -1);
    return old < 0 || ::close(old) == 0;
  }

 private:
  int fd_ = -1;
};

}  // namespace pelmo
