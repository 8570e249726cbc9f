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
  ~TTimer();
  TTimer(const TTimer&) = delete;
  TTimer& operator=(const TTimer&) = delete;

  std::uint32_t Interval() const;
  // Restarts the countdown when the timer is enabled.
  void SetInterval(std::uint32_t ms);
  bool Enabled() const;
  void SetEnabled(bool enabled);

 private:
  struct State;
  void Loop();

  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace pelmo
