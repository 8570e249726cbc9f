#pragma once
// Running one piece of work on a thread of its own. A simple thread runs
// and ends on its own; a wait thread's starter blocks until it has ended
// while still handling the front end's pending events, so the window stays
// alive and its stop button works during a fetch.

#include <exception>
#include <functional>
#include <string>

namespace pelmo {

using TThreadMethod = std::function<void()>;

class TSimpleThread {
 public:
  // Starts the method on a detached thread that ends when the method
  // returns. An exception that escapes the method is handed to onError on
  // that thread (or dropped when there is none).
  static void Start(TThreadMethod method, std::function<void(std::exception_ptr)> onError = nullptr);
};

class TWaitThread {
 public:
  explicit TWaitThread(TThreadMethod method) : method_(std::move(method)) {}
  // Runs the method on a worker thread and waits for it, processing pending
  // front-end events meanwhile; returns the exception that escaped the
  // method, or null.
  std::exception_ptr RunAndWait();

 private:
  TThreadMethod method_;
};

inline std::exception_ptr RunAndWait(TThreadMethod method) { return TWaitThread(std::move(method)).RunAndWait(); }

// The text of an escaped exception.
std::string ExceptionText(std::exception_ptr error);

}  // namespace pelmo
