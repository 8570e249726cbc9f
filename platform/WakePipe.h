#pragma once
// A self-pipe that wakes a thread waiting in poll(): the waiting thread polls
// ReadFd() for input next to its own descriptors, and any other thread calls
// Wake(). A wake stays pending until Drain(), so a wake that comes just
// before the wait begins is not lost; a user that must stay woken for good
// (a connection being aborted) never drains.

#include "platform/FileDescriptor.h"

namespace pelmo {

class TWakePipe {
 public:
  // Both ends non-blocking and closed on exec. Throws std::system_error
  // when the pipe cannot be made (no descriptors left).
  TWakePipe();

  // The end to poll for POLLIN.
  int ReadFd() const noexcept { return read_.Get(); }

  // May be called from any thread. One pending byte is enough, so a full
  // pipe is no error.
  void Wake() const noexcept;

  // Takes back every pending wake: the next poll waits again.
  void Drain() const noexcept;

 private:
  TFileDescriptor read_;
  TFileDescriptor write_;
};

}  // namespace pelmo
