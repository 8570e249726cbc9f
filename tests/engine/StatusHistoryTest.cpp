/*
 * Tests the engine's status history. With the clock pinned, four lines are added to a history
 * capped at three, and the history must come back newest first with the oldest entries dropped.
 * Setting the version writes a start line. Four threads then add lines while the main thread reads
 * the history.
 */
#include <gtest/gtest.h>

#include <thread>

#include "engine/TolvarUnit.h"
#include "platform/DateTime.h"
#include "support/TestSupport.h"

namespace pelmo {
namespace {

TEST(StatusHistoryTest, NewestFirstAndCappedAtItsSize) {
  test::TempDir dir;
  // The clock is pinned so every entry gets the same timestamp and the expected text can be
  // written out in full.
  SetClockForTesting([] { return EncodeDateTime(2026, 12, 5, 9, 30, 0); });
  TTolvar engine({dir.Path(), "pelmo"});
  int changes = 0;
  engine.OnStatusHistoryChange = [&] { ++changes; };
  engine.SetOptions({.StatusHistorySize = 3});
  engine.SetVersion("1.2.3.4");
  for (int i = 1; i <= 4; ++i) engine.AddStatus("\tFETCH\tHome\tline " + std::to_string(i));
  // Clearing the pinned clock keeps the fixed time from leaking into later tests.
  SetClockForTesting(nullptr);
  EXPECT_EQ(engine.Version, "1.2.3.4");
  // Four added lines give four changes, so the fifth notification comes from the setup calls
  // before them.
  EXPECT_EQ(changes, 5);
  EXPECT_EQ(engine.StatusHistoryText(),
            "05 Dec 2026 09:30:00 \tFETCH\tHome\tline 4\r\n05 Dec 2026 09:30:00 \tFETCH\tHome\tline 3\r\n"
            "05 Dec 2026 09:30:00 \tFETCH\tHome\tline 2\r\n");
}

TEST(StatusHistoryTest, StartLineAndConcurrentWriters) {
  test::TempDir dir;
  TTolvar engine({dir.Path(), "pelmo"});
  engine.SetVersion("0.1.0.0");
  EXPECT_NE(engine.StatusHistoryText().find(" \tPELMO\t\tPelmo v0.1.0.0 initiated\r\n"), std::string::npos);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) engine.AddStatus("\tPOP3\t\tsession " + std::to_string(t));
    });
  // Reads run while the writers are adding lines, so the history's locking is exercised from both
  // sides.
  for (int i = 0; i < 100; ++i) engine.StatusHistoryText();
  for (auto& w : writers) w.join();
  // The check only asks for some text. The concurrent part passes by finishing without a crash or
  // a hang.
  EXPECT_EQ(engine.StatusHistoryText().size() > 0, true);
}

TEST(AccountFoldersTest, LoadShowsWhatTheFoldersHold) {
  test::TempDir dir;
  TTolvar engine({dir.Path(), "pelmo"});
  auto& a = engine.Accounts->Add("acct");
  EXPECT_EQ(a.inbox->Count(), 0);
  test::WriteAll(a.InboxPath() + "x.msg", "Subject: s\r\n\r\nb\r\n.\r\n");
  test::WriteAll(a.TrashPath() + "00001.msg", "Subject: t\r\n\r\nb\r\n.\r\n");
  a.Load();
  EXPECT_EQ(a.inbox->Count(), 1);
  EXPECT_EQ(a.trash->Count(), 1);
  EXPECT_EQ(a.quarantine->Count(), 0);
  EXPECT_EQ(a.inbox->GetItem(0)->FileName(), a.InboxPath() + "00001.msg");
}

}  // namespace
}  // namespace pelmo
