/*
 * Tests that TFileDescriptor holds one descriptor at a time. It closes that descriptor when it is
 * destroyed, move-assigned over, Reset or Closed. A move or Release hands the descriptor on
 * without closing it, and a negative value counts as empty. The last test counts the entries of
 * /proc/self/fd before and after sending the file helpers and the folder lock down their throwing
 * paths, so a descriptor left open by any of those paths shows up as a higher count.
 */
#include "platform/FileDescriptor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/FolderLock.h"
#include "platform/Files.h"
#include "support/TestSupport.h"

namespace pelmo {
namespace {

int OpenNull() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }
// F_GETFD fails with EBADF on a number that is not open, so this tells whether the descriptor is
// still open.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(FileDescriptor, ClosesWhatItOwnsWhenItGoesOrTakesAnother) {
  int a = -1;
  {
    // The assignment inside the argument keeps the number in a, so it can still be checked after
    // owner is gone.
    const TFileDescriptor owner(a = OpenNull());
    ASSERT_TRUE(owner.Valid());
    EXPECT_EQ(owner.Get(), a);
  }
  EXPECT_FALSE(IsOpen(a)) << "closed when the owner goes";

  TFileDescriptor first(a = OpenNull());
  TFileDescriptor moved(std::move(first));
  EXPECT_FALSE(first.Valid());
  EXPECT_EQ(moved.Get(), a);
  EXPECT_TRUE(IsOpen(a)) << "a move hands the descriptor on without closing it";

  int b = -1;
  TFileDescriptor other(b = OpenNull());
  // The descriptor moved in (a) stays open; only the one other held before (b) is closed.
  other = std::move(moved);
  EXPECT_FALSE(IsOpen(b)) << "the target of a move assignment closes what it held";
  EXPECT_EQ(other.Get(), a);

  other.Reset(b = OpenNull());
  EXPECT_FALSE(IsOpen(a)) << "Reset closes the old descriptor";
  EXPECT_EQ(other.Get(), b);
  other.Reset();
  EXPECT_FALSE(IsOpen(b));
  EXPECT_FALSE(other.Valid());
}

TEST(FileDescriptor, ReleaseAndCloseLeaveAnEmptyOwner) {
  const int a = OpenNull();
  {
    TFileDescriptor owner(a);
    // Release returns the number and leaves the owner holding -1, so the destructor at the brace
    // has nothing to close.
    EXPECT_EQ(owner.Release(), a);
    EXPECT_EQ(owner.Get(), -1);
  }
  EXPECT_TRUE(IsOpen(a)) << "a released descriptor is the caller's";

  TFileDescriptor owner(a);
  EXPECT_TRUE(owner.Close());
  EXPECT_FALSE(IsOpen(a));
  EXPECT_FALSE(owner.Valid());
  EXPECT_TRUE(owner.Close()) << "nothing to close is no failure";

  // A failed open (-1, or any negative value) gives an empty owner.
  EXPECT_FALSE(TFileDescriptor(-1).Valid());
  // Get reports -1 for an empty owner, whatever negative value it was built with.
  EXPECT_EQ(TFileDescriptor(-5).Get(), -1);
}

std::size_t OpenDescriptors() {
  std::size_t n = 0;
  // Each entry is one open descriptor of this process. The iterator's own descriptor is open
  // during both counts, so it cancels out of the comparison.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// The file helpers and the folder lock throw from the middle of their work;
// each such path must leave no descriptor behind.
TEST(FileDescriptor, FailurePathsOfTheFileHelpersLeaveNothingOpen) {
  test::TempDir dir;
  // The count is taken after TempDir exists, so anything the fixture holds open is already part of
  // the baseline.
  const std::size_t before = OpenDescriptors();

  // open succeeds on a folder, the read fails.
  EXPECT_THROW(ReadFileChecked(dir.Path()), TFileError);
  EXPECT_EQ(ReadFileBytes(dir.Path()), std::nullopt);
  EXPECT_THROW(WriteFileAtomic(dir.Path() + "missing/x", "x"), TFileError);
  EXPECT_THROW(WriteFileCommitted(dir.Path() + "f", "x", dir.Path() + "f.tmp", [] { throw std::runtime_error("refused"); }),
               std::runtime_error);
  // No EXPECT is needed: a throw escaping here would fail the test, so SyncFile on a missing path
  // must return quietly.
  SyncFile(dir.Path() + "missing");
  {
    const TFolderLock held(dir.Path(), "pelmo.lock");
    EXPECT_THROW(TFolderLock(dir.Path(), "pelmo.lock"), TFolderInUse);
  }
  EXPECT_THROW(TFolderLock(dir.Path() + "missing/", "pelmo.lock"), TFileError);

  EXPECT_EQ(OpenDescriptors(), before);
}

}  // namespace
}  // namespace pelmo
