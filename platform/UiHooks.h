#pragma once
// The few services the core asks of whatever front end runs it (the Qt window
// or the headless service). Each is a function the front end installs at
// start-up; an unset one falls back to a plain behaviour that needs no UI.

#include <functional>
#include <string>

namespace pelmo {

struct TUiHooks {
  // Handles the front end's pending events (called while the main thread
  // waits for a worker). Unset: nothing to do.
  std::function<void()> ProcessPendingEvents;
  // Runs a function later on the main thread. Unset: the caller's thread
  // runs it at once.
  std::function<void(std::function<void()>)> PostToMainThread;
  // Shows a warning to the user with an OK button. Unset: the text goes to
  // standard error.
  std::function<void(const std::string& text)> ShowWarning;
  // Shows or hides the wait cursor. Unset: nothing.
  std::function<void(bool busy)> SetWaitCursor;
};

void SetUiHooks(TUiHooks hooks);

void ProcessPendingEvents();
void PostToMainThread(std::function<void()> fn);
void ShowWarning(const std::string& text);

// Shows the wait cursor for the lifetime of the object.
class TWaitCursor {
 public:
  TWaitCursor();
  ~TWaitCursor();
  TWaitCursor(const TWaitCursor&) = delete;
  TWaitCursor& operator=(const TWaitCursor&) = delete;
};

}  // namespace pelmo
