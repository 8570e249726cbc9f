#pragma once
// A repeating timer with an interval in milliseconds. Each tick is handed to
// the main thread through PostToMainThread (or run on the timer's own thread
// when no front end dispatches for it). The next tick comes a full interval
// after the previous one was handed over, or after the timer was enabled or
// its interval changed.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace pelmo {

class TTimer {
 public:
  TTimer(std::function<void()> onTimer, std::uint32_t intervalMs, bool enabled);
  // Stops the timer.
  ~TTimer();
  TTimer(const TTimer&) = delete;
  TTimer& operator=(const TTimer&) = delete;

  std::uint32_t Interval() const;
  // Restarts the countdown when the timer is enabled.
  void SetInterval(std::uint32_t ms);
  bool Enabled() const;
  void SetEnabled(bool enabled);

  // Ends the ticking for good and waits for a tick in progress on the
  // timer's own thread to return, so that its owner can free what the tick
  // uses. A tick still waiting in the main thread's queue is dropped when it
  // gets there. Called from the timer's own tick it cannot wait for itself:
  // the timer ends when that tick returns. Enabled and Interval keep their
  // values (the owner may still save them); setting them has no effect on
  // ticking any more. Called from one thread at a time.
  void Stop();

 private:
  struct TState;
  void Loop();

  std::shared_ptr<TState> state_;
  std::thread thread_;
};

}  // namespace pelmo
