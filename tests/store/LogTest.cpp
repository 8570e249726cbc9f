/*
 * Tests what TTolvarLog writes and reads: which entries WriteEntry keeps under the action word and
 * options, the newest-first views and per-account filter, splitting lines into fields, the daily
 * and per-account summaries, trimming old lines, the mode of a newly created file, and a write
 * that does not fit. The fixture pins the clock, so every line written here starts with "05 Dec
 * 2026 09:30:00" and a tab. TrimLog's cutoff is measured from that same instant.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "platform/DateTime.h"
#include "platform/Files.h"
#include "store/TolvarLog.h"
#include "support/TestSupport.h"

namespace pelmo {
namespace {

using test::ReadAll;
using test::WriteAll;

class LogTest : public ::testing::Test {
 protected:
  // A fixed clock makes each written timestamp, and the trim cutoff, the same on every run.
  void SetUp() override { SetClockForTesting([] { return EncodeDateTime(2026, 12, 5, 9, 30, 0); }); }
  void TearDown() override { SetClockForTesting(nullptr); }
  std::string Path() const { return dir.Path() + "pelmo.log"; }
  test::TempDir dir;
};

TEST_F(LogTest, ActionWordDecidesWhetherALineIsWritten) {
  TTolvarLog log(Path());
  log.SetOptions({.LogTrashed = false});
  const struct {
    const char* text;
    bool written;
  } cases[] = {
      {"Home\tTrashed - From: a@x", false},
      {"Home\tTrashed - Subject: look, a bOOk", true},  // "ok" inside the details is a word
      {"Accepted is only at the very start", false},
      {"Home\tCreated - note", false},
      {"Home\tCreated - Queued reply", true},
      {"Home\taccepted - lower case counts", true},
      {"Home\tAddFilter - (192.0.2.1) ", true},
  };
  std::string expected;
  // Each case appends its timestamped line and a CR LF to the expected text only when it should be
  // written. A single read at the end checks which lines were kept and their order.
  for (const auto& c : cases) {
    log.WriteEntry(c.text);
    if (c.written) expected += std::string("05 Dec 2026 09:30:00\t") + c.text + "\r\n";
  }
  EXPECT_EQ(ReadAll(Path()), expected);

  // With LogAutoAdd also off, the same AddFilter line that was written above is now dropped, so
  // the file stays unchanged.
  log.SetOptions({.LogTrashed = false, .LogAutoAdd = false});
  log.WriteEntry("Home\tAddFilter - (192.0.2.1) ");
  EXPECT_EQ(ReadAll(Path()), expected);
}

TEST_F(LogTest, ViewsAndFields) {
  WriteAll(Path(),
           "04 Dec 2026 10:00:00\tHome\tAccepted - a\r\n04 Dec 2026 11:00:00\tWork\tTrashed - b\r\n"
           "05 Dec 2026 08:00:00\tHome\tAccepted - c\r\n05 Dec 2026 08:10:00\tMy Mail\tRejected - d\r\n");
  TTolvarLog log(Path());
  // LogText gives the file's lines in reverse order, newest first.
  EXPECT_EQ(log.LogText(),
            "05 Dec 2026 08:10:00\tMy Mail\tRejected - d\r\n05 Dec 2026 08:00:00\tHome\tAccepted - c\r\n"
            "04 Dec 2026 11:00:00\tWork\tTrashed - b\r\n04 Dec 2026 10:00:00\tHome\tAccepted - a\r\n");
  EXPECT_EQ(log.AccountLogText("Home"),
            "05 Dec 2026 08:00:00\tHome\tAccepted - c\r\n04 Dec 2026 10:00:00\tHome\tAccepted - a\r\n");
  // Account names match case-sensitively, so "home" finds none of the "Home" lines.
  EXPECT_EQ(log.AccountLogText("home"), "");

  const std::string line = "05 Dec 2026 08:10:00\tMy Mail\tRejected - d";
  // Fields split on blanks and tabs and count from 1. "05", "Dec", "2026" and "08:10:00" are
  // fields 1 to 4, so "My" is 5, "Mail" is 6, "Rejected" is 7 and "-" is 8. The line has only 9
  // fields, so 12 gives "".
  EXPECT_EQ(LogField(5, line), "My");
  EXPECT_EQ(LogField(7, line), "Rejected");
  EXPECT_EQ(LogField(8, line), "-");
  EXPECT_EQ(LogField(12, line), "");
  EXPECT_EQ(LogField(2, "a  b"), "");  // two separators give an empty field
  EXPECT_EQ(ActionOf(line), "");       // a blank in the account name hides the action
  EXPECT_EQ(ActionOf("05 Dec 2026 08:00:00\tHome\tAccepted - c"), "Accepted");
  EXPECT_EQ(ActionOf("05 Dec 2026 08:00:00\tAccepted\tHome - c"), "Accepted");

  // Counts are grouped by date and action, newest date first. The "My Mail" line has no action and
  // is counted under an empty one. The last row has no trailing CR LF.
  EXPECT_EQ(log.DailySummary(),
            "05 Dec 2026\t\t1\r\n05 Dec 2026\tAccepted\t1\r\n04 Dec 2026\tTrashed\t1\r\n04 Dec 2026\tAccepted\t1");
}

TEST_F(LogTest, AccountSummaryWithTotals) {
  WriteAll(Path(),
           "05 Dec 2026 08:00:00\tHome\tAccepted - a\r\n05 Dec 2026 08:01:00\tHome\tTrashed - b\r\n"
           "05 Dec 2026 08:02:00\tWork\tAccepted - c\r\n05 Dec 2026 08:03:00\tHome\tAccepted - d\r\n");
  TTolvarLog log(Path());
  // Rows keep the first-seen order of account and action. The totals give shares of all 4 lines:
  // Accepted 3/4 = 75.0% and Trashed 1/4 = 25.0%. The second totals row leaves the first column
  // empty.
  EXPECT_EQ(log.AccountSummary(),
            "Home\tAccepted\t2\r\nHome\tTrashed\t1\r\nWork\tAccepted\t1\r\n\r\n"
            "Totals\tAccepted\t3 (75.0%)\r\n\tTrashed\t1 (25.0%)");
  WriteAll(Path(), "");
  EXPECT_EQ(log.AccountSummary(), "");
  EXPECT_EQ(log.DailySummary(), "");
}

TEST_F(LogTest, TrimRemovesOnlyLeadingOldLines) {
  TTolvarLog log(Path());
  // With the clock at 5 Dec 09:30 and 30 days, 05 Nov 00:00:00 is kept and 04 Nov 23:59:59 goes.
  // The cutoff therefore falls at the start of a day.
  log.SetOptions({.TrimDays = 30});
  const struct {
    const char* name;
    const char* before;
    const char* after;
  } cases[] = {
      {"30 days stays, 31 goes",
       "04 Nov 2026 23:59:59\tH\tAccepted - old\r\n05 Nov 2026 00:00:00\tH\tAccepted - keep\r\n",
       "05 Nov 2026 00:00:00\tH\tAccepted - keep\r\n"},
      {"stops at the first recent line",
       "01 Oct 2026 10:00:00\tH\tOk - a\r\n01 Dec 2026 10:00:00\tH\tOk - b\r\n01 Oct 2026 10:00:00\tH\tOk - c\r\n",
       "01 Dec 2026 10:00:00\tH\tOk - b\r\n01 Oct 2026 10:00:00\tH\tOk - c\r\n"},
      {"no date stops at once", "garbage\r\n01 Oct 2026 10:00:00\tH\tOk - a\r\n",
       "garbage\r\n01 Oct 2026 10:00:00\tH\tOk - a\r\n"},
      {"impossible date is old", "31 Feb 2026 10:00:00\tH\tOk - a\r\n05 Dec 2026 10:00:00\tH\tOk - b\r\n",
       "05 Dec 2026 10:00:00\tH\tOk - b\r\n"},
      {"month name any case", "01 OCT 2026 10:00:00\tH\tOk - a\r\n", ""},
  };
  for (const auto& c : cases) {
    WriteAll(Path(), c.before);
    log.TrimLog();
    EXPECT_EQ(ReadAll(Path()), c.after) << c.name;
  }
  // TrimDays 0 turns trimming off, so even a 2020 line survives.
  log.SetOptions({.TrimDays = 0});
  WriteAll(Path(), "01 Oct 2020 10:00:00\tH\tOk - a\r\n");
  log.TrimLog();
  EXPECT_EQ(ReadAll(Path()), "01 Oct 2020 10:00:00\tH\tOk - a\r\n");
}

TEST_F(LogTest, MissingFileIsCreatedEmptyForTheOwnerOnly) {
  // Under umask 022 a file created with default permissions would be 0644, so finding 0600 shows
  // the log sets owner-only access itself.
  const mode_t savedMask = ::umask(022);
  struct stat st {};
  {
    TTolvarLog log(Path());
    EXPECT_EQ(log.LogText(), "");
    EXPECT_TRUE(FileExists(Path()));
    EXPECT_EQ(log.LogFileName(), Path());
    EXPECT_EQ(::stat(Path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  {
    // Created by the first line as well.
    TTolvarLog log(dir.Path() + "other.log");
    log.WriteEntry("Home\tAccepted - a");
    EXPECT_EQ(::stat((dir.Path() + "other.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  ::umask(savedMask);
}

// A line that does not fit (here a file-size limit, EFBIG; a full disk does
// the same with ENOSPC) is taken off whole, and the error names the cause.
TEST_F(LogTest, ALineThatDoesNotFitLeavesNoHalfLine) {
  TTolvarLog log(Path());
  log.WriteEntry("Home\tAccepted - one");
  log.WriteEntry("Home\tAccepted - two");
  const std::string before = ReadAll(Path());

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // With SIGXFSZ ignored, going past RLIMIT_FSIZE makes the write fail with EFBIG instead of
  // ending the process.
  auto* oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // The long entry is 21 + 16 + 200 + 2 = 239 bytes and goes over the 60 spare bytes. The "fits"
  // entry is 21 + 20 + 2 = 43 bytes and stays under them.
  small.rlim_cur = before.size() + 60;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string error;
  try {
    log.WriteEntry("Home\tAccepted - " + std::string(200, 'x'));
  } catch (const TFileError& e) {
    error = e.what();
  }
  // The file is read while the limit is still in force, so it shows exactly what the failed write
  // left behind.
  const std::string after = ReadAll(Path());
  log.WriteEntry("Home\tAccepted - fits");  // within the limit still
  const std::string last = ReadAll(Path());
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, oldHandler);

  EXPECT_NE(error.find(Path() + ": File too large"), std::string::npos) << error;
  EXPECT_EQ(after, before);
  EXPECT_EQ(last, before + "05 Dec 2026 09:30:00\tHome\tAccepted - fits\r\n");
  EXPECT_FALSE(log.Writing());
}

}  // namespace
}  // namespace pelmo
