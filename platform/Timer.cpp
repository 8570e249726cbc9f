#include "Timer.h"

#include <chrono>

#include "UiHooks.h"

namespace pelmo {

struct TTimer::TState {
  std::mutex mutex;
  std::condition_variable cv;
  std::function<void()> onTimer;
  std::uint32_t interval = 1000;
  bool enabled = false;
  bool quit = false;
  std::uint64_t generation = 0;  // bumped by every change, restarting the wait
  std::uint64_t run = 0;         // bumped by every enable and disable
};

TTimer::TTimer(std::function<void()> onTimer, std::uint32_t intervalMs, bool enabled)
    : state_(std::make_shared<TState>()) {
  state_->onTimer = std::move(onTimer);
  state_->interval = intervalMs;
  state_->enabled = enabled;
  thread_ = std::thread([this] { Loop(); });
}

TTimer::~TTimer() {
  Stop();
  if (thread_.joinable()) thread_.detach();  // destroyed from its own tick
}

void TTimer::Stop() {
  {
    std::lock_guard lock(state_->mutex);
    state_->quit = true;
  }
  state_->cv.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

std::uint32_t TTimer::Interval() const {
  std::lock_guard lock(state_->mutex);
  return state_->interval;
}

void TTimer::SetInterval(std::uint32_t ms) {
  {
    std::lock_guard lock(state_->mutex);
    state_->interval = ms;
    ++state_->generation;
  }
  state_->cv.notify_all();
}

bool TTimer::Enabled() const {
  std::lock_guard lock(state_->mutex);
  return state_->enabled;
}

void TTimer::SetEnabled(bool enabled) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->enabled == enabled) return;
    state_->enabled = enabled;
    ++state_->run;
    ++state_->generation;
  }
  state_->cv.notify_all();
}

void TTimer::Loop() {
  const std::shared_ptr<TState> s = state_;
  std::unique_lock lock(s->mutex);
  while (!s->quit) {
    if (!s->enabled || s->interval == 0) {
      const auto gen = s->generation;
      s->cv.wait(lock, [&] { return s->quit || s->generation != gen; });
      continue;
    }
    const auto gen = s->generation;
    const auto run = s->run;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(s->interval);
    if (s->cv.wait_until(lock, deadline, [&] { return s->quit || s->generation != gen; })) continue;
    lock.unlock();
    // The tick checks again on arrival: the timer may have been stopped or
    // destroyed while the tick waited in the main thread's queue. Stopped
    // counts even when it was started again since: that start began a new
    // countdown, and this tick belongs to the old one.
    std::weak_ptr<TState> weak = s;
    PostToMainThread([weak, run] {
      const auto st = weak.lock();
      if (!st) return;
      std::function<void()> tick;
      {
        std::lock_guard l(st->mutex);
        if (!st->enabled || st->quit || st->run != run) return;
        tick = st->onTimer;
      }
      if (tick) tick();
    });
    lock.lock();
  }
}

}  // namespace pelmo
