#include "platform/WakePipe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <thread>

namespace pelmo {
namespace {

// Whether a poll of the pipe sees a wake within timeoutMs.
bool Woken(const TWakePipe& pipe, int timeoutMs = 0) {
  pollfd fd{pipe.ReadFd(), POLLIN, 0};
  return ::poll(&fd, 1, timeoutMs) == 1 && (fd.revents & POLLIN) != 0;
}

TEST(WakePipe, AWakeStaysPendingUntilDrained) {
  const TWakePipe pipe;
  EXPECT_FALSE(Woken(pipe));
  pipe.Wake();
  EXPECT_TRUE(Woken(pipe));
  EXPECT_TRUE(Woken(pipe)) << "a poll does not use the wake up";
  pipe.Drain();
  EXPECT_FALSE(Woken(pipe));
  pipe.Drain();  // nothing pending: returns at once
  EXPECT_FALSE(Woken(pipe));
}

TEST(WakePipe, WakesAPollInAnotherThread) {
  const TWakePipe pipe;
  const auto start = std::chrono::steady_clock::now();
  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pipe.Wake();
  });
  const bool woken = Woken(pipe, 10000);
  waker.join();
  EXPECT_TRUE(woken);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(WakePipe, ManyWakesNeverBlockTheWaker) {
  const TWakePipe pipe;
  // More wakes than the pipe holds bytes (64 KiB on Linux): a blocking
  // write end would hang here.
  for (int i = 0; i < 70000; ++i) pipe.Wake();
  EXPECT_TRUE(Woken(pipe));
  pipe.Drain();
  EXPECT_FALSE(Woken(pipe));
  // Neither end is inherited by a program the process starts.
  EXPECT_NE(::fcntl(pipe.ReadFd(), F_GETFD) & FD_CLOEXEC, 0);
}

}  // namespace
}  // namespace pelmo
