#pragma once
// Runs a function when the scope it guards is left, by return or by throw:
// for state that must be undone on every exit path (a busy flag, an "end"
// event that pairs with a "start" one).

#include <utility>

namespace pelmo {

template <class F>
class TScopeExit {
 public:
  explicit TScopeExit(F f) : f_(std::move(f)) {}
  ~TScopeExit() {
    if (armed_) f_();
  }
  TScopeExit(const TScopeExit&) = delete;
  TScopeExit& operator=(const TScopeExit&) = delete;
  // Keeps the function from running: the work it would undo was handed on.
  void Release() { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};

}  // namespace pelmo
