#include "platform/Timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/UiHooks.h"

namespace pelmo {
namespace {

using namespace std::chrono_literals;

// Long enough never to be reached on a loaded machine; waits end as soon as
// their condition holds.
constexpr auto kDeadline = 20s;
constexpr std::uint32_t kHour = 3600000;

// Counts ticks and lets the test wait for them.
struct Ticks {
  std::mutex m;
  std::condition_variable cv;
  int count = 0;
  std::thread::id lastThread;

  void Tick() {
    std::lock_guard lock(m);
    ++count;
    lastThread = std::this_thread::get_id();
    cv.notify_all();
  }
  int Count() {
    std::lock_guard lock(m);
    return count;
  }
  bool WaitFor(int n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, kDeadline, [&] { return count >= n; });
  }
};

// Stands in for the front end's event loop: posted functions queue up and
// the test thread runs them, as the main thread would. Timers must be
// destroyed before it.
class MainQueue {
 public:
  MainQueue() {
    TUiHooks hooks;
    hooks.PostToMainThread = [this](std::function<void()> fn) {
      {
        std::lock_guard lock(m_);
        queue_.push_back(std::move(fn));
      }
      cv_.notify_all();
    };
    SetUiHooks(std::move(hooks));
  }
  ~MainQueue() { SetUiHooks({}); }

  // Runs posted functions until done() holds; false at the deadline.
  bool RunUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (!done()) {
      std::function<void()> fn;
      {
        std::unique_lock lock(m_);
        if (!cv_.wait_until(lock, deadline, [&] { return !queue_.empty(); })) return false;
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      fn();
    }
    return true;
  }
  bool WaitForPosted() {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, kDeadline, [&] { return !queue_.empty(); });
  }
  // Runs what is queued now.
  void RunPending() {
    std::deque<std::function<void()>> now;
    {
      std::lock_guard lock(m_);
      now.swap(queue_);
    }
    for (auto& fn : now) fn();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
};

TEST(Timer, WithoutFrontEndTicksRepeatOnTheTimerThread) {
  SetUiHooks({});
  Ticks ticks;
  TTimer timer([&] { ticks.Tick(); }, 20, true);
  ASSERT_TRUE(ticks.WaitFor(3));
  std::lock_guard lock(ticks.m);
  EXPECT_NE(ticks.lastThread, std::this_thread::get_id());
}

TEST(Timer, TicksArriveThroughTheMainThread) {
  MainQueue main;
  Ticks ticks;
  TTimer timer([&] { ticks.Tick(); }, 20, true);
  ASSERT_TRUE(main.RunUntil([&] { return ticks.Count() >= 3; }));
  std::lock_guard lock(ticks.m);
  EXPECT_EQ(ticks.lastThread, std::this_thread::get_id());
}

TEST(Timer, EnablingStartsAndDisablingStopsTicks) {
  MainQueue main;
  Ticks ticks, reference;
  TTimer timer([&] { ticks.Tick(); }, 20, false);
  EXPECT_FALSE(timer.Enabled());
  {
    // A second timer with the same interval is the yardstick for "a while".
    TTimer yardstick([&] { reference.Tick(); }, 20, true);
    ASSERT_TRUE(main.RunUntil([&] { return reference.Count() >= 5; }));
  }
  EXPECT_EQ(ticks.Count(), 0);

  timer.SetEnabled(true);
  EXPECT_TRUE(timer.Enabled());
  ASSERT_TRUE(main.RunUntil([&] { return ticks.Count() >= 2; }));

  timer.SetEnabled(false);
  EXPECT_FALSE(timer.Enabled());
  const int stoppedAt = ticks.Count();
  TTimer yardstick([&] { reference.Tick(); }, 20, true);
  ASSERT_TRUE(main.RunUntil([&] { return reference.Count() >= 10; }));
  EXPECT_EQ(ticks.Count(), stoppedAt);
}

TEST(Timer, NewIntervalRestartsTheCountdown) {
  SetUiHooks({});
  Ticks ticks;
  TTimer timer([&] { ticks.Tick(); }, kHour, true);
  timer.SetInterval(20);
  EXPECT_EQ(timer.Interval(), 20u);
  // Had the hour-long countdown gone on, no tick would come before the deadline.
  EXPECT_TRUE(ticks.WaitFor(2));
}

// A tick already waiting in the main thread's queue when the timer is stopped
// must not run when it gets its turn.
struct StaleTickCase {
  const char* name;
  std::function<void(std::unique_ptr<TTimer>&)> stop;
  friend void PrintTo(const StaleTickCase& c, std::ostream* os) { *os << c.name; }
};

class TimerStaleTickTest : public testing::TestWithParam<StaleTickCase> {};

TEST_P(TimerStaleTickTest, IsDroppedOnArrival) {
  MainQueue main;
  Ticks ticks;
  auto timer = std::make_unique<TTimer>([&] { ticks.Tick(); }, 20, true);
  ASSERT_TRUE(main.WaitForPosted());
  GetParam().stop(timer);
  main.RunPending();
  EXPECT_EQ(ticks.Count(), 0);
  timer.reset();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TimerStaleTickTest,
    testing::Values(StaleTickCase{"Disabled", [](std::unique_ptr<TTimer>& t) { t->SetEnabled(false); }},
                    StaleTickCase{"DisabledAndEnabledAgain",
                                  [](std::unique_ptr<TTimer>& t) {
                                    t->SetEnabled(false);
                                    t->SetInterval(kHour);  // no fresh tick can come in
                                    t->SetEnabled(true);
                                  }},
                    StaleTickCase{"Destroyed", [](std::unique_ptr<TTimer>& t) { t.reset(); }}),
    [](const testing::TestParamInfo<StaleTickCase>& info) { return std::string(info.param.name); });

class TimerSelfDestroyTest : public testing::TestWithParam<bool> {};

TEST_P(TimerSelfDestroyTest, TimerDestroyedInsideItsOwnTickDoesNotDeadlock) {
  const bool withFrontEnd = GetParam();
  std::unique_ptr<MainQueue> main;
  if (withFrontEnd)
    main = std::make_unique<MainQueue>();
  else
    SetUiHooks({});

  // Shared with the tick, which may still be unwinding on the timer's thread
  // after the test has moved on.
  auto holder = std::make_shared<std::unique_ptr<TTimer>>();
  auto armed = std::make_shared<Ticks>();
  auto destroyed = std::make_shared<Ticks>();
  *holder = std::make_unique<TTimer>(
      [holder, armed, destroyed] {
        // Not before the test thread is done with the timer.
        if (!armed->WaitFor(1) || !*holder) return;
        holder->reset();
        destroyed->Tick();
      },
      20, true);
  armed->Tick();

  if (withFrontEnd)
    EXPECT_TRUE(main->RunUntil([&] { return destroyed->Count() > 0; }));
  else
    EXPECT_TRUE(destroyed->WaitFor(1));
}

INSTANTIATE_TEST_SUITE_P(Cases, TimerSelfDestroyTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "TickOnMainThread" : "TickOnTimerThread");
                         });

TEST(Timer, NoTickRunsOnceTheDestructorHasReturned) {
  SetUiHooks({});
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> running{0};
    Ticks ticks;
    {
      TTimer timer(
          [&] {
            ++running;
            ticks.Tick();
            std::this_thread::yield();
            --running;
          },
          1, true);
      ASSERT_TRUE(ticks.WaitFor(2));
    }
    EXPECT_EQ(running.load(), 0) << "round " << round;
  }
}

// The engine stops its timer before it frees what a tick uses, and saves
// the timer's settings afterwards.
TEST(Timer, StopWaitsForTheTickInProgressAndKeepsTheSettings) {
  SetUiHooks({});
  Ticks entered;
  std::atomic<bool> finished{false};
  TTimer timer(
      [&] {
        entered.Tick();
        std::this_thread::sleep_for(100ms);  // slow work, as a fetch run is
        finished = true;
      },
      20, true);
  ASSERT_TRUE(entered.WaitFor(1));
  timer.Stop();
  EXPECT_TRUE(finished);
  EXPECT_TRUE(timer.Enabled());
  EXPECT_EQ(timer.Interval(), 20u);

  // No tick after Stop, even when enabled again; a second timer is the
  // yardstick for "a while".
  const int stoppedAt = entered.Count();
  timer.SetEnabled(false);
  timer.SetEnabled(true);
  Ticks reference;
  TTimer yardstick([&] { reference.Tick(); }, 20, true);
  ASSERT_TRUE(reference.WaitFor(5));
  EXPECT_EQ(entered.Count(), stoppedAt);
}

TEST(Timer, StopFromItsOwnTickReturns) {
  SetUiHooks({});
  auto holder = std::make_shared<TTimer*>(nullptr);
  auto armed = std::make_shared<Ticks>();
  auto stopped = std::make_shared<Ticks>();
  {
    TTimer timer(
        [holder, armed, stopped] {
          if (!armed->WaitFor(1)) return;
          (*holder)->Stop();  // cannot wait for itself
          stopped->Tick();
        },
        20, true);
    *holder = &timer;
    armed->Tick();
    ASSERT_TRUE(stopped->WaitFor(1));
  }
  EXPECT_EQ(stopped->Count(), 1);
}

}  // namespace
}  // namespace pelmo
