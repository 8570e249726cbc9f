/*
 * Tests the file helpers against a real temporary folder. Writes must replace a file whole: on
 * success, on a failed write and on a failed rename, nothing but the target may be left, and a
 * temporary may appear only under its own name. Other tests check the queries that tell files from
 * folders, directory creation and removal, case-insensitive sorting and glob matching, and
 * trailing-slash normalisation. Under a 022 umask, new and restricted files must end up
 * owner-only. Parameterised suites use a PrintTo on each case so gtest names failures by the case
 * name.
 */
#include "platform/Files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace pelmo {
namespace {

using Strings = std::vector<std::string>;

using test::FileNames;

TEST(WriteFileAtomic, CreatesAndReplacesWithExactBytesAndLeavesNoTemporary) {
  test::TempDir dir;
  const std::string path = dir.Path() + "data.fil";
  // The explicit length of 7 keeps the embedded NUL; the CR, LF and 0xFF bytes check that no
  // line-ending or text conversion happens.
  const std::string binary("a\0b\r\n\xff\r", 7);

  WriteFileAtomic(path, binary);
  EXPECT_EQ(ReadFileBytes(path), binary);
  WriteFileAtomic(path, "new");
  EXPECT_EQ(ReadFileBytes(path), "new");
  WriteFileAtomic(path, "");
  EXPECT_EQ(ReadFileBytes(path), "");
  // Only the target remains, so each of the three writes removed its temporary.
  EXPECT_EQ(FileNames(dir.Path()), Strings{"data.fil"});
}

TEST(WriteFileAtomic, FailedRenameKeepsTargetAndRemovesTemporary) {
  test::TempDir dir;
  // A folder in the way: the temporary is written, the rename then fails.
  const std::string path = dir.Path() + "taken";
  // A non-empty folder under the target's name makes rename(2) fail, so the old entry must survive
  // untouched.
  ForceDirectories(path + "/inner");
  EXPECT_THROW(WriteFileAtomic(path, "x"), TFileError);
  EXPECT_TRUE(DirectoryExists(path + "/inner"));
  EXPECT_EQ(FileNames(dir.Path()), Strings{"taken"});
}

TEST(WriteFileAtomic, FailedWriteKeepsOldFileAndRemovesTemporary) {
  test::TempDir dir;
  const std::string path = dir.Path() + "pelmo.ini";
  test::WriteAll(path, "old");

  // A file-size limit makes the write itself fail half-way (EFBIG). The limit
  // holds only around the one call so the test's own output is unaffected.
  rlimit saved{};
  // The old limit is saved so it can be restored exactly once the one write is done.
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // With SIGXFSZ ignored, going past the limit makes write return EFBIG instead of killing the
  // test process.
  auto* oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // A cap of 16 bytes means the 4096-byte write cannot complete.
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The outcome goes into a flag instead of EXPECT_THROW, so the limit and the handler are
  // restored before anything is checked.
  bool threw = false;
  try {
    WriteFileAtomic(path, std::string(4096, 'n'));
  } catch (const TFileError&) {
    threw = true;
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, oldHandler);

  EXPECT_TRUE(threw);
  // The old content proves the target was never truncated or replaced.
  EXPECT_EQ(test::ReadAll(path), "old");
  EXPECT_EQ(FileNames(dir.Path()), Strings{"pelmo.ini"});
}

// The unflushed write still goes through the temporary name: beforeRename
// sees the complete file there and nothing under the target; a throwing
// beforeRename leaves neither. The file's inode goes with it through the
// rename, which is how a renumbered file is found again.
TEST(WriteFileUnsynced, CompleteUnderTheTemporaryNameThenInPlace) {
  test::TempDir dir;
  // Both names are in the same folder, so the final step is a rename within one file system.
  const std::string path = dir.Path() + "00001.msg", temp = dir.Path() + "fetch-1.tmp";
  const std::string bytes("x\0y\r\n", 5);
  std::uint64_t inode = 0;
  WriteFileUnsynced(path, bytes, temp, [&] {
    EXPECT_EQ(ReadFileBytes(temp), bytes);
    EXPECT_FALSE(FileExists(path));
    // The inode is taken while the file exists only under the temporary name; the later check
    // shows that the rename kept it.
    inode = FileInode(temp);
  });
  EXPECT_EQ(ReadFileBytes(path), bytes);
  EXPECT_EQ(FileNames(dir.Path()), Strings{"00001.msg"});
  ASSERT_NE(inode, 0u);
  EXPECT_EQ(FileInode(path), inode);
  ASSERT_EQ(std::rename(path.c_str(), (dir.Path() + "00007.msg").c_str()), 0);
  // The file is looked up by inode after being renamed to 00007.msg, so the new name is found
  // without knowing it.
  EXPECT_EQ(FindFileByInode(dir.Path(), inode), "00007.msg");
  // A number that no entry in the folder has gives an empty name.
  EXPECT_EQ(FindFileByInode(dir.Path(), inode + 1), "");

  // The exception thrown by beforeRename reaches the caller with its own type, and no temporary is
  // left behind.
  EXPECT_THROW(WriteFileUnsynced(dir.Path() + "00002.msg", bytes, dir.Path() + "fetch-2.tmp",
                                 [] { throw TFileError("refused"); }),
               TFileError);
  // Only the renamed file remains: neither 00002.msg nor fetch-2.tmp was left by the refused
  // write.
  EXPECT_EQ(FileNames(dir.Path()), Strings{"00007.msg"});
}

// One barrier over folders on one file system flushes it once; a folder
// that is missing is skipped rather than failing the others.
TEST(FolderBarrier, SyncsTheFoldersThatExist) {
  test::TempDir dir;
  ForceDirectories(dir.Path() + "inbox");
  // The barrier is built before the write it later flushes, so it is given folders, not files.
  const TFolderBarrier barrier({dir.Path(), dir.Path() + "inbox/", dir.Path() + "missing/"});
  // A null beforeRename is accepted and simply skipped.
  WriteFileUnsynced(dir.Path() + "inbox/00001.msg", "x", dir.Path() + "inbox/t.tmp", nullptr);
  EXPECT_NO_THROW(barrier.Sync());
  // File by file, as on a file system whose syncfs reaches no disk.
  const TFolderBarrier eachFile({dir.Path(), dir.Path() + "inbox/", dir.Path() + "missing/"}, true);
  EXPECT_NO_THROW(eachFile.Sync());
}

TEST(WriteFileAtomic, MissingFolderThrowsNamingThePath) {
  test::TempDir dir;
  const std::string path = dir.Path() + "missing/x.ini";
  try {
    WriteFileAtomic(path, "x");
    FAIL() << "no exception";
  } catch (const TFileError& e) {
    // The message must name the full target path, not only the missing folder.
    EXPECT_NE(std::string(e.what()).find(dir.Path() + "missing/x.ini"), std::string::npos) << e.what();
  }
}

TEST(Files, QueriesTellFilesFromFolders) {
  test::TempDir dir;
  const std::string file = dir.Path() + "f.txt";
  const std::string sub = dir.Path() + "sub";
  test::WriteAll(file, "12345");
  ForceDirectories(sub);

  EXPECT_TRUE(FileExists(file));
  EXPECT_FALSE(FileExists(sub));
  EXPECT_FALSE(FileExists(dir.Path() + "none"));
  EXPECT_TRUE(DirectoryExists(sub));
  EXPECT_FALSE(DirectoryExists(file));
  EXPECT_EQ(FileSize(file), 5);
  // A folder and a missing path both give -1, so -1 alone does not tell which case applies.
  EXPECT_EQ(FileSize(sub), -1);
  EXPECT_EQ(FileSize(dir.Path() + "none"), -1);
  EXPECT_EQ(ReadFileBytes(dir.Path() + "none"), std::nullopt);
  EXPECT_EQ(ReadFileBytes(sub), std::nullopt);

  // True only when a regular file was actually removed; a folder or an already-deleted file gives
  // false.
  EXPECT_FALSE(DeleteFileIfExists(sub));
  EXPECT_TRUE(DeleteFileIfExists(file));
  EXPECT_FALSE(DeleteFileIfExists(file));
}

TEST(Files, ForceDirectoriesAndRemoveTree) {
  test::TempDir dir;
  const std::string deep = dir.Path() + "a/b/c/";
  ForceDirectories(deep);
  ForceDirectories(deep);  // already there: no error
  EXPECT_TRUE(DirectoryExists(deep));
  test::WriteAll(deep + "f", "x");

  test::WriteAll(dir.Path() + "file", "x");
  // A regular file standing in for a path component, or at the path itself, is an error, not a
  // silent success.
  EXPECT_THROW(ForceDirectories(dir.Path() + "file/sub"), TFileError);
  EXPECT_THROW(ForceDirectories(dir.Path() + "file"), TFileError);

  RemoveTree(dir.Path() + "a");
  EXPECT_FALSE(DirectoryExists(dir.Path() + "a"));
  // Removing a tree that is already gone is no error.
  EXPECT_NO_THROW(RemoveTree(dir.Path() + "a"));
}

TEST(ListDirectory, SortsByNameIgnoringCaseAndFlagsFolders) {
  test::TempDir dir;
  for (const char* name : {"b.txt", "C.txt", "a.txt", "A.txt", "B10", "b2"}) test::WriteAll(dir.Path() + name, "");
  ForceDirectories(dir.Path() + "Bfolder");

  // Without the trailing '/' as well.
  const std::string folder = dir.Path().substr(0, dir.Path().size() - 1);
  const auto entries = ListDirectory(folder);
  Strings names;
  for (const auto& e : entries) {
    names.push_back(e.name);
    EXPECT_EQ(e.isFolder, e.name == "Bfolder") << e.name;
  }
  // Folded to lower case, "b.txt" < "b10" < "b2" < "bfolder", because '.' (0x2E) < '1' (0x31) <
  // '2' (0x32) < 'f'. The equal pair "A.txt"/"a.txt" is expected in byte order, with 'A' (0x41)
  // before 'a' (0x61).
  EXPECT_EQ(names, (Strings{"A.txt", "a.txt", "b.txt", "B10", "b2", "Bfolder", "C.txt"}));
  // A missing folder gives an empty list instead of throwing.
  EXPECT_TRUE(ListDirectory(dir.Path() + "missing").empty());
}

// The mail, the passwords and the log are the user's alone, whatever the
// umask lets through: run under the usual 022.
class OwnerOnlyTest : public testing::Test {
 protected:
  void SetUp() override {
    // Under 022, a file created with mode 0666 would come out as 0644 and a folder as 0755. The
    // 0600 and 0700 results below therefore show the code setting its own modes.
    savedMask_ = ::umask(022);
    ::chmod(dir.Path().c_str(), 0755);
  }
  void TearDown() override { ::umask(savedMask_); }
  static unsigned ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type bits.
    return st.st_mode & 07777;
  }
  test::TempDir dir;

 private:
  mode_t savedMask_ = 0;
};

TEST_F(OwnerOnlyTest, NewFilesAndFoldersAreTheOwnersOnly) {
  WriteFileAtomic(dir.Path() + "pelmo.ini", "x");
  EXPECT_EQ(ModeOf(dir.Path() + "pelmo.ini"), 0600u);
  ::chmod((dir.Path() + "pelmo.ini").c_str(), 0644);
  WriteFileAtomic(dir.Path() + "pelmo.ini", "y");  // a replacement is a new file
  EXPECT_EQ(ModeOf(dir.Path() + "pelmo.ini"), 0600u);

  // Every level that ForceDirectories creates is checked, not only the deepest.
  ForceDirectories(dir.Path() + "accounts/a/inbox/");
  for (const char* level : {"accounts", "accounts/a", "accounts/a/inbox"})
    EXPECT_EQ(ModeOf(dir.Path() + level), 0700u) << level;
  // Folders that were there keep their modes: the base folder may be the
  // program's own.
  ASSERT_EQ(::mkdir((dir.Path() + "open").c_str(), 0755), 0);
  ForceDirectories(dir.Path() + "open/inner");
  EXPECT_EQ(ModeOf(dir.Path() + "open"), 0755u);
  EXPECT_EQ(ModeOf(dir.Path() + "open/inner"), 0700u);
  // The base folder was chmodded to 0755 in SetUp and must stay that way.
  EXPECT_EQ(ModeOf(dir.Path()), 0755u);
}

TEST_F(OwnerOnlyTest, RestrictToOwnerCoversTheGivenFilesAndTreesOnly) {
  const std::string base = dir.Path();
  ForceDirectories(base + "accounts/a/inbox");
  for (const char* file : {"pelmo.ini", "other.txt", "accounts/a/options.ini", "accounts/a/inbox/00001.msg"}) {
    test::WriteAll(base + file, "x");
    ::chmod((base + file).c_str(), 0644);
  }
  for (const char* folder : {"accounts", "accounts/a", "accounts/a/inbox"}) ::chmod((base + folder).c_str(), 0755);
  test::WriteAll(base + "accounts/a/run.sh", "x");
  ::chmod((base + "accounts/a/run.sh").c_str(), 0775);
  // A link inside leads out: what it points to is not ours to change.
  ASSERT_EQ(::symlink((base + "other.txt").c_str(), (base + "accounts/a/link").c_str()), 0);

  // pelmo.log does not exist; naming it must neither fail nor create it. The trailing-slash entry
  // is walked as a tree.
  RestrictToOwner({base + "pelmo.ini", base + "pelmo.log", base + "accounts/"});

  // Every result is consistent with keeping only the owner bits: 0644 becomes 0600, 0755 and 0775
  // become 0700, so run.sh keeps the owner's execute bit.
  const struct {
    const char* path;
    unsigned mode;
  } expected[] = {
      {"pelmo.ini", 0600},        {"accounts", 0700},           {"accounts/a", 0700},
      {"accounts/a/inbox", 0700}, {"accounts/a/options.ini", 0600}, {"accounts/a/inbox/00001.msg", 0600},
      {"accounts/a/run.sh", 0700}, {"other.txt", 0644},         {"", 0755},
  };
  // The empty path checks the base folder itself, which lies outside every listed entry.
  for (const auto& e : expected) EXPECT_EQ(ModeOf(base + e.path), e.mode) << e.path;
  EXPECT_FALSE(FileExists(base + "pelmo.log"));
}

struct PatternCase {
  const char* name;
  std::string file;
  std::string pattern;
  bool matches;
  // gtest prints the case by its name instead of dumping the struct's bytes.
  friend void PrintTo(const PatternCase& c, std::ostream* os) { *os << c.name; }
};

class MatchFilePatternTest : public testing::TestWithParam<PatternCase> {};

TEST_P(MatchFilePatternTest, GlobsIgnoringAsciiCase) {
  const auto& c = GetParam();
  // The failure message shows both sides, so a failing case names the exact file and pattern.
  EXPECT_EQ(MatchFilePattern(c.file, c.pattern), c.matches) << c.file << " ~ " << c.pattern;
}

// StarBacktracks: for "abcbcd" against "*bcd", a star taking only "a" leaves "bcb" against "bcd",
// so the star must grow to "abc". StarInNameIsNoWildcard: the '*' in the file name is an ordinary
// character, consumed with "a" by the pattern's star before the final "x".
INSTANTIATE_TEST_SUITE_P(
    Cases, MatchFilePatternTest,
    testing::Values(PatternCase{"StarIgnoresCase", "ind123.TMP", "Ind*.tmp", true},
                    PatternCase{"StarMatchesNothing", "Ind.tmp", "Ind*.tmp", true},
                    PatternCase{"WrongSuffix", "ind1.tmpx", "ind*.tmp", false},
                    PatternCase{"WrongPrefix", "xind1.tmp", "ind*.tmp", false},
                    PatternCase{"QuestionIsOneChar", "a1.txt", "a?.txt", true},
                    PatternCase{"QuestionNeedsAChar", "a.txt", "a?.txt", false},
                    PatternCase{"StarBacktracks", "abcbcd", "*bcd", true},
                    PatternCase{"SeveralStars", "aXbYc", "a*b*c", true},
                    PatternCase{"SeveralStarsNoMatch", "aXbY", "a*b*c", false},
                    PatternCase{"StarAloneMatchesEmpty", "", "*", true},
                    PatternCase{"EmptyPatternMatchesOnlyEmpty", "a", "", false},
                    PatternCase{"StarInNameIsNoWildcard", "*ax", "*x", true},
                    PatternCase{"StarInNameMatchesStar", "a*", "a*", true},
                    PatternCase{"QuestionInName", "?b", "?b", true},
                    PatternCase{"NonAsciiNotFolded", "\xE4.txt", "\xC4.txt", false},
                    PatternCase{"NonAsciiExact", "\xE4.txt", "?.TXT", true}),
    [](const testing::TestParamInfo<PatternCase>& info) { return std::string(info.param.name); });

TEST(DeleteMatchingFiles, DeletesMatchingFilesButNoFolders) {
  test::TempDir dir;
  for (const char* name : {"ind1.tmp", "IND2.TMP", "ind3.tmpx", "keep.ini"}) test::WriteAll(dir.Path() + name, "");
  ForceDirectories(dir.Path() + "ind4.tmp");

  // Two are deleted: ind1.tmp and IND2.TMP. ind3.tmpx fails the suffix, ind4.tmp is a folder and
  // keep.ini does not match.
  EXPECT_EQ(DeleteMatchingFiles(dir.Path(), "ind*.tmp"), 2);
  EXPECT_EQ(FileNames(dir.Path()), (Strings{"ind3.tmpx", "ind4.tmp", "keep.ini"}));
  // A missing folder deletes nothing and reports 0 instead of throwing.
  EXPECT_EQ(DeleteMatchingFiles(dir.Path() + "missing", "*"), 0);
}

struct SlashCase {
  const char* name;
  std::string path;
  std::string expected;
  friend void PrintTo(const SlashCase& c, std::ostream* os) { *os << c.name; }
};

class WithTrailingSlashTest : public testing::TestWithParam<SlashCase> {};

TEST_P(WithTrailingSlashTest, EndsInExactlyOneSlash) {
  EXPECT_EQ(WithTrailingSlash(GetParam().path), GetParam().expected);
}

// All trailing slashes collapse to one, but the root alone or repeated stays a single "/".
INSTANTIATE_TEST_SUITE_P(Cases, WithTrailingSlashTest,
                         testing::Values(SlashCase{"Added", "/a/b", "/a/b/"},
                                         SlashCase{"Kept", "/a/b/", "/a/b/"},
                                         SlashCase{"Collapsed", "/a/b///", "/a/b/"},
                                         SlashCase{"Relative", "a", "a/"},
                                         SlashCase{"Root", "/", "/"},
                                         SlashCase{"RootRepeated", "//", "/"}),
                         [](const testing::TestParamInfo<SlashCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(TempFolder, FollowsTmpdirAndEndsInSlash) {
  const char* saved = std::getenv("TMPDIR");
  // The value is copied because setenv may overwrite the storage that getenv returned.
  const std::string savedValue = saved ? saved : "";
  ::setenv("TMPDIR", "/var/tmp/pelmo", 1);
  const std::string set = TempFolder();
  ::setenv("TMPDIR", "", 1);
  const std::string empty = TempFolder();
  // The variable is restored, or unset if it was absent, before any check runs, so a failure
  // cannot leak the change into later tests.
  if (saved)
    ::setenv("TMPDIR", savedValue.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  EXPECT_EQ(set, "/var/tmp/pelmo/");
  // An empty TMPDIR counts as unset and falls back to /tmp/.
  EXPECT_EQ(empty, "/tmp/");
}

}  // namespace
}  // namespace pelmo
