// The engine's files hold mail, scrambled passwords and the log: only the
// user may read them, whatever the umask, and files left open by an older
// version are closed when the engine starts.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "engine/TolvarUnit.h"
#include "platform/Files.h"
#include "support/TestSupport.h"

namespace pelmo {
namespace {

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class FileModesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedMask_ = ::umask(022);
    ::chmod(dir.Path().c_str(), 0755);
  }
  void TearDown() override { ::umask(savedMask_); }
  test::TempDir dir;

 private:
  mode_t savedMask_ = 0;
};

TEST_F(FileModesTest, OpenFilesOfEarlierRunsAreClosedAtStartAndTheRestLeftAlone) {
  const std::string base = dir.Path();
  for (const char* folder : {"accounts", "accounts/acct", "accounts/acct/inbox", "accounts/acct/trash"}) {
    ASSERT_EQ(::mkdir((base + folder).c_str(), 0755), 0) << folder;
  }
  for (const char* file : {"pelmo.ini", "pelmo.fil", "pelmo.log", "readme.txt", "accounts/acct/options.ini",
                           "accounts/acct/msgcrc", "accounts/acct/inbox/00001.msg"}) {
    test::WriteAll(base + file, "");
    ::chmod((base + file).c_str(), 0644);
  }
  {
    TTolvar engine({base, "pelmo"});
    engine.SetTimerEnabled(false);
    for (const char* file : {"pelmo.ini", "pelmo.fil", "pelmo.log", "accounts/acct/options.ini",
                             "accounts/acct/msgcrc", "accounts/acct/inbox/00001.msg"})
      EXPECT_EQ(ModeOf(base + file), 0600u) << file;
    for (const char* folder : {"accounts", "accounts/acct", "accounts/acct/inbox", "accounts/acct/trash"})
      EXPECT_EQ(ModeOf(base + folder), 0700u) << folder;
    // The base folder may be the program's own folder: neither it nor
    // anything else in it is touched.
    EXPECT_EQ(ModeOf(base), 0755u);
    EXPECT_EQ(ModeOf(base + "readme.txt"), 0644u);
  }
}

TEST_F(FileModesTest, WhatTheEngineCreatesIsTheOwnersOnly) {
  const std::string base = dir.Path();
  {
    TTolvar engine({base, "pelmo"});
    engine.SetTimerEnabled(false);
    auto& a = engine.Accounts->Add("acct");
    a.name = "acct";
    a.Save();
    a.SaveSeenRegister();
    TMailMessage m;
    m.Parse("From: a@example.org\r\nSubject: s\r\n\r\nbody\r\n");
    a.inbox->AddMessage(m, "");
    engine.Log.WriteEntry("acct\tAccepted - s");
  }  // the options are saved here
  for (const char* file : {"pelmo.ini", "pelmo.log", "accounts/acct/options.ini", "accounts/acct/msgcrc",
                           "accounts/acct/inbox/00001.msg"})
    EXPECT_EQ(ModeOf(base + file), 0600u) << file;
  for (const char* folder : {"accounts", "accounts/acct", "accounts/acct/inbox", "accounts/acct/quarantine"})
    EXPECT_EQ(ModeOf(base + folder), 0700u) << folder;
  EXPECT_EQ(ModeOf(base), 0755u);
}

}  // namespace
}  // namespace pelmo
