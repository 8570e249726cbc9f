#include "platform/FolderLock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/Files.h"
#include "support/TestSupport.h"

namespace pelmo {
namespace {

using test::ReadAll;
using test::TempDir;

// The message of the refusal, or nothing when the lock was taken.
std::optional<std::string> Refusal(const std::string& folder, long* pid = nullptr) {
  try {
    TFolderLock lock(folder, "pelmo.lock");
  } catch (const TFolderInUse& e) {
    if (pid) *pid = e.HolderPid();
    return std::string(e.what());
  }
  return std::nullopt;
}

TEST(FolderLock, SecondHolderInThisProcessIsRefusedWithOurId) {
  TempDir dir;
  {
    TFolderLock lock(dir.Path(), "pelmo.lock");
    EXPECT_EQ(ReadAll(dir.Path() + "pelmo.lock"), std::to_string(getpid()) + "\r\n");
    struct stat st {};
    ASSERT_EQ(stat((dir.Path() + "pelmo.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    long pid = 0;
    EXPECT_EQ(Refusal(dir.Path(), &pid), "Base folder " + dir.Path() + " is in use by process " + std::to_string(getpid()));
    EXPECT_EQ(pid, getpid());
    // The refused taker changed nothing.
    EXPECT_EQ(ReadAll(dir.Path() + "pelmo.lock"), std::to_string(getpid()) + "\r\n");
  }
  // Released: the file stays, empty, and the folder can be taken again.
  EXPECT_EQ(ReadAll(dir.Path() + "pelmo.lock"), "");
  EXPECT_EQ(Refusal(dir.Path()), std::nullopt);
}

TEST(FolderLock, MissingFolderIsAFileErrorNotARefusal) {
  TempDir dir;
  EXPECT_THROW(TFolderLock(dir.Path() + "missing/", "pelmo.lock"), TFileError);
}

// A child process that takes the lock and holds it until its pipe closes or
// it is killed.
class LockHolder {
 public:
  explicit LockHolder(const std::string& folder) {
    int ready[2], release[2];
    if (pipe(ready) != 0 || pipe(release) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(release[1]);
      char c = 'x';
      try {
        TFolderLock lock(folder, "pelmo.lock");
        if (write(ready[1], &c, 1) != 1) _exit(2);
        (void)!read(release[0], &c, 1);  // until the parent closes or kills us
      } catch (...) {
        _exit(1);
      }
      _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    release_ = release[1];
    char c = 0;
    locked_ = read(ready[0], &c, 1) == 1;
    close(ready[0]);
  }
  ~LockHolder() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
    if (release_ >= 0) close(release_);
  }
  bool Locked() const { return locked_; }
  pid_t Pid() const { return pid_; }
  // Ends the holder: by its own exit, or by SIGKILL (no clean-up at all).
  void End(bool kill9) {
    if (kill9)
      kill(pid_, SIGKILL);
    else
      close(std::exchange(release_, -1));
    Wait();
  }

 private:
  void Wait() {
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
  }
  pid_t pid_ = -1;
  int release_ = -1;
  bool locked_ = false;
};

class FolderLockOtherProcess : public testing::TestWithParam<bool> {};

TEST_P(FolderLockOtherProcess, RefusedWhileHeldAndFreeOnceTheHolderEnds) {
  TempDir dir;
  LockHolder holder(dir.Path());
  ASSERT_TRUE(holder.Locked());
  long pid = 0;
  EXPECT_EQ(Refusal(dir.Path(), &pid),
            "Base folder " + dir.Path() + " is in use by process " + std::to_string(holder.Pid()));
  EXPECT_EQ(pid, holder.Pid());

  holder.End(GetParam());
  // However the holder ended, the system dropped its lock; its id, left in
  // the file by a kill, is replaced by ours.
  TFolderLock lock(dir.Path(), "pelmo.lock");
  EXPECT_EQ(ReadAll(dir.Path() + "pelmo.lock"), std::to_string(getpid()) + "\r\n");
}

INSTANTIATE_TEST_SUITE_P(Ends, FolderLockOtherProcess, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Killed" : "Exited");
                         });

TEST(FolderLock, AStaleLongerIdIsFullyReplaced) {
  TempDir dir;
  test::WriteAll(dir.Path() + "pelmo.lock", "999999999\r\n");
  TFolderLock lock(dir.Path(), "pelmo.lock");
  EXPECT_EQ(ReadAll(dir.Path() + "pelmo.lock"), std::to_string(getpid()) + "\r\n");
}

}  // namespace
}  // namespace pelmo
