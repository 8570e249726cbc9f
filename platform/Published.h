#pragma once
// A value that worker threads read while another thread replaces it (the
// options, which the preferences window may apply during a run). A reader
// takes the current value as an immutable snapshot and keeps it for the
// length of its work; a writer publishes a whole new value. Nobody sees half
// an update, and a snapshot stays valid after a newer one was published.

#include <memory>
#include <mutex>
#include <utility>

namespace pelmo {

template <class T>
class TPublished {
 public:
  TPublished() : current_(std::make_shared<const T>()) {}
  TPublished(const TPublished&) = delete;
  TPublished& operator=(const TPublished&) = delete;

  std::shared_ptr<const T> Current() const {
    std::lock_guard lock(mutex_);
    return current_;
  }

  void Publish(T value) {
    // Declared before the lock, so the old value is freed after it.
    std::shared_ptr<const T> next = std::make_shared<const T>(std::move(value));
    std::lock_guard lock(mutex_);
    current_.swap(next);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const T> current_;
};

}  // namespace pelmo
