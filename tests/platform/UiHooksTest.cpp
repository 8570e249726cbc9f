/*
 * Tests the front-end hooks. With none installed, PostToMainThread runs the function at once on
 * the caller's thread and ShowWarning prints the text and a newline to stderr; once installed,
 * each of these calls goes to its hook instead. The fixture clears the hooks after every test, so
 * hooks that capture locals by reference do not outlive their test.
 */
#include "platform/UiHooks.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace pelmo {
namespace {

class UiHooksTest : public testing::Test {
 protected:
  void TearDown() override { SetUiHooks({}); }
};

TEST_F(UiHooksTest, UnsetHooksFallBackToPlainBehaviour) {
  SetUiHooks({});
  std::thread::id ranOn;
  PostToMainThread([&] { ranOn = std::this_thread::get_id(); });
  EXPECT_EQ(ranOn, std::this_thread::get_id());  // at once, on the caller's thread

  testing::internal::CaptureStderr();
  ShowWarning("Cannot open pelmo.ini");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Cannot open pelmo.ini\n");

  ProcessPendingEvents();
  // With no SetWaitCursor hook, creating and destroying the cursor must just do nothing.
  TWaitCursor cursor;
}

TEST_F(UiHooksTest, InstalledHooksReceiveTheCalls) {
  std::vector<std::string> calls;
  std::vector<std::function<void()>> posted;
  TUiHooks hooks;
  hooks.ProcessPendingEvents = [&] { calls.push_back("events"); };
  hooks.PostToMainThread = [&](std::function<void()> fn) { posted.push_back(std::move(fn)); };
  hooks.ShowWarning = [&](const std::string& text) { calls.push_back("warn " + text); };
  hooks.SetWaitCursor = [&](bool busy) { calls.push_back(busy ? "busy" : "idle"); };
  SetUiHooks(hooks);

  bool ran = false;
  PostToMainThread([&] { ran = true; });
  EXPECT_FALSE(ran);  // only queued
  ASSERT_EQ(posted.size(), 1u);
  posted[0]();
  EXPECT_TRUE(ran);

  testing::internal::CaptureStderr();
  ShowWarning("x");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ProcessPendingEvents();
  { TWaitCursor cursor; }
  // The cursor reports busy when constructed and idle when destroyed, after the warning and event
  // calls.
  EXPECT_EQ(calls, (std::vector<std::string>{"warn x", "events", "busy", "idle"}));
}

TEST_F(UiHooksTest, HooksMayBeReplacedFromInsideAHook) {
  // A hook that changes the hooks must not deadlock on them.
  TUiHooks hooks;
  // The hook clears the hooks while it is running; the second warning then finds no hook and falls
  // back to stderr.
  hooks.ShowWarning = [](const std::string&) { SetUiHooks({}); };
  SetUiHooks(hooks);
  ShowWarning("first");
  testing::internal::CaptureStderr();
  ShowWarning("second");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "second\n");
}

}  // namespace
}  // namespace pelmo
