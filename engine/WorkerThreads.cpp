/*
 * Runs a callable on a new thread and waits for it. An exception that escapes is returned as an
 * exception_ptr, which ExceptionText turns into text.
 */
#include "WorkerThreads.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/UiHooks.h"

namespace pelmo {

std::exception_ptr RunAndWait(std::function<void()> method) {
  struct TShared {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::exception_ptr error;
  };
  // Shared ownership keeps the mutex and the flag alive for whichever thread finishes last.
  auto shared = std::make_shared<TShared>();
  std::thread worker([shared, method = std::move(method)] {
    std::exception_ptr error;
    try {
      method();
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard lock(shared->mutex);
    shared->error = error;
    shared->finished = true;
    shared->done.notify_all();
  });
  for (;;) {
    {
      std::unique_lock lock(shared->mutex);
      // Waits at most 20 ms at a time and runs the front end's pending events between waits.
      if (shared->done.wait_for(lock, std::chrono::milliseconds(20), [&] { return shared->finished; })) break;
    }
    ProcessPendingEvents();
  }
  worker.join();
  return shared->error;
}

std::string ExceptionText(std::exception_ptr error) {
  if (!error) return std::string();
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    // Exceptions not derived from std::exception have no text of their own.
    return "unknown error";
  }
}

}  // namespace pelmo
