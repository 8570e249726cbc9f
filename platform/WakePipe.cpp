/*
 * Creates a non-blocking pipe where each Wake writes one byte to the write end, so a poll on the
 * read end reports input until Drain reads every pending byte.
 */
#include "WakePipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace pelmo {

TWakePipe::TWakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  read_.Reset(fds[0]);
  write_.Reset(fds[1]);
}

void TWakePipe::Wake() const noexcept {
  const char byte = 1;
  [[maybe_unused]] const ssize_t ignored = ::write(write_.Get(), &byte, 1);
}

void TWakePipe::Drain() const noexcept {
  char buffer[64];
  for (;;) {
    const ssize_t got = ::read(read_.Get(), buffer, sizeof buffer);
    // Reads again after each batch, because many wakes can leave more bytes than one 64-byte read
    // takes.
    if (got > 0) continue;
    if (got < 0 && errno == EINTR) continue;
    return;  // empty (EAGAIN) or closed
  }
}

}  // namespace pelmo
