// The store on a full disk: a small tmpfs, filled up. Mounting needs root;
// elsewhere the tests skip, except under CI=true, where a root that cannot
// mount is a failure (the coverage would be gone without a word).

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/DateTime.h"
#include "platform/Files.h"
#include "store/TolvarLog.h"
#include "store/TolvarMessageCollection.h"
#include "support/TestSupport.h"

namespace pelmo {
namespace {

using Strings = std::vector<std::string>;

using test::FileNames;

class DiskFullTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "not root: no tmpfs can be mounted for the disk-full tests";
    if (::mount("tmpfs", dir.Path().c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0) {
      const std::string reason = std::strerror(errno);
      const char* ci = std::getenv("CI");
      if (ci && std::string(ci) == "true") FAIL() << "root, but mounting a tmpfs was refused: " << reason;
      GTEST_SKIP() << "mounting a tmpfs was refused (" << reason << "): disk-full tests skipped";
    }
    mounted_ = true;
    SetClockForTesting([] { return EncodeDateTime(2026, 12, 5, 9, 30, 0); });
  }
  void TearDown() override {
    SetClockForTesting(nullptr);
    if (mounted_) ::umount2(dir.Path().c_str(), MNT_DETACH);
  }

  // Takes every free block of the file system.
  void FillDisk() {
    const int fd = ::open((dir.Path() + "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    const int reason = errno;
    ::close(fd);
    ASSERT_EQ(reason, ENOSPC);
  }

  test::TempDir dir;

 private:
  bool mounted_ = false;
};

// The log's last block has room for part of a long line: the write comes up
// short, the next part fails. The line is taken off again and the error
// names the real cause.
TEST_F(DiskFullTest, TheLogKeepsWholeLinesAndNamesTheCause) {
  const std::string path = dir.Path() + "pelmo.log";
  TTolvarLog log(path);
  log.WriteEntry("Home\tAccepted - one");
  const std::string before = test::ReadAll(path);
  FillDisk();

  std::string error;
  try {
    log.WriteEntry("Home\tAccepted - " + std::string(6000, 'x'));
  } catch (const TFileError& e) {
    error = e.what();
  }
  EXPECT_NE(error.find("No space left on device"), std::string::npos) << error;
  EXPECT_EQ(test::ReadAll(path), before);
  // What fits in the block still goes in, as a line of its own.
  log.WriteEntry("Home\tAccepted - two");
  EXPECT_EQ(test::ReadAll(path), before + "05 Dec 2026 09:30:00\tHome\tAccepted - two\r\n");
}

TEST_F(DiskFullTest, AReplacementThatDoesNotFitKeepsTheOldFile) {
  const std::string path = dir.Path() + "pelmo.ini";
  WriteFileAtomic(path, "old");
  FillDisk();

  std::string error;
  try {
    WriteFileAtomic(path, std::string(64 * 1024, 'n'));
  } catch (const TFileError& e) {
    error = e.what();
  }
  EXPECT_NE(error.find("No space left on device"), std::string::npos) << error;
  EXPECT_EQ(test::ReadAll(path), "old");
  EXPECT_EQ(FileNames(dir.Path()), (Strings{"filler", "pelmo.ini"}));
}

TEST_F(DiskFullTest, AMessageThatCannotBeStoredLeavesNoItemAndNoFile) {
  TTolvarMessageCollection inbox(dir.Path() + "inbox/");
  FillDisk();

  TMailMessage m;
  m.Parse("From: a@example.org\r\nSubject: big\r\n\r\n" + std::string(64 * 1024, 'b') + "\r\n");
  EXPECT_THROW(inbox.AddMessage(m, "accepted"), TFileError);
  EXPECT_EQ(inbox.Count(), 0);
  EXPECT_EQ(FileNames(dir.Path() + "inbox/"), Strings{});
}

}  // namespace
}  // namespace pelmo
