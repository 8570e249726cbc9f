/*
 * Keeps one process-wide set of front-end hooks behind a mutex; each service copies the set under
 * the lock, then calls the hook or its fallback outside it.
 */
#include "UiHooks.h"

#include <iostream>
#include <mutex>

namespace pelmo {

namespace {

std::mutex& HooksMutex() {
  static std::mutex m;
  return m;
}

TUiHooks& Hooks() {
  static TUiHooks h;
  return h;
}

// The copy lets hooks run unlocked, so a hook may call SetUiHooks or another service without
// deadlocking on the mutex.
TUiHooks Snapshot() {
  std::lock_guard lock(HooksMutex());
  return Hooks();
}

}  // namespace

void SetUiHooks(TUiHooks hooks) {
  std::lock_guard lock(HooksMutex());
  Hooks() = std::move(hooks);
}

void ProcessPendingEvents() {
  if (auto f = Snapshot().ProcessPendingEvents) f();
}

void PostToMainThread(std::function<void()> fn) {
  if (auto post = Snapshot().PostToMainThread)
    post(std::move(fn));
  else
    fn();
}

void ShowWarning(const std::string& text) {
  if (auto f = Snapshot().ShowWarning)
    f(text);
  else
    std::cerr << text << std::endl;
}

TWaitCursor::TWaitCursor() {
  if (auto f = Snapshot().SetWaitCursor) f(true);
}

TWaitCursor::~TWaitCursor() {
  if (auto f = Snapshot().SetWaitCursor) f(false);
}

}  // namespace pelmo
