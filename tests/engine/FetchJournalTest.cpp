/*
 * Tests the fetch journal's record format and parser, and recovery of an account whose fetch
 * session was cut before commit. The first test formats two records and parses them back. It then
 * checks that each kind of damage costs only the damaged record. The second test builds an account
 * with two committed messages and stores two more in an uncommitted batch. It damages the newer
 * file in one of several ways, runs RecoverFetchJournal, and checks the seen register, the saved
 * key file, pending deletions and what a reloaded inbox holds.
 */
#include "engine/FetchJournal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "engine/TolvarUnit.h"
#include "platform/Files.h"
#include "support/TestSupport.h"

namespace pelmo {
namespace {

TEST(FetchJournalTest, RecordsRoundTripAndDamagedOnesAreSkipped) {
  const TJournalRecord a{0x0123abcd, true, "inbox/", "00005.msg", 40960, 0xfedcba98, 1234567};
  const TJournalRecord b{0xffffffff, false, "quarantine/", "00001.msg", 0, 0, 0};
  const std::string first = FormatJournalRecord(a), second = FormatJournalRecord(b);
  // Every formatted record ends in CRLF; the row that drops the last two bytes relies on that to
  // strip exactly the line end.
  ASSERT_EQ(first.substr(first.size() - 2), "\r\n");
  const auto both = ParseJournal(first + second);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].Key, a.Key);
  EXPECT_TRUE(both[0].DeleteOnServer);
  EXPECT_EQ(both[0].Folder, a.Folder);
  EXPECT_EQ(both[0].Name, a.Name);
  EXPECT_EQ(both[0].Size, a.Size);
  EXPECT_EQ(both[0].Crc, a.Crc);
  EXPECT_EQ(both[0].Inode, a.Inode);
  EXPECT_FALSE(both[1].DeleteOnServer);
  EXPECT_EQ(both[1].Folder, b.Folder);

  std::string flipped = first;
  // Changing one character of the first record must make the parser reject that record while the
  // second still parses.
  flipped[3] = flipped[3] == '0' ? '1' : '0';
  const struct {
    const char* name;
    std::string bytes;
  } damaged[] = {
      {"last record torn", first + second.substr(0, second.size() / 2)},
      {"last record without its line end", first + second.substr(0, second.size() - 2)},
      {"a changed digit", flipped + second},
      {"zeros where a record was", std::string(first.size(), '\0') + second},
      {"a field missing", "0123abcd\tD\tinbox/\t00005.msg\t1\t2\r\n" + second},
  };
  for (const auto& row : damaged) {
    SCOPED_TRACE(row.name);
    const auto records = ParseJournal(row.bytes);
    ASSERT_EQ(records.size(), 1u);
    // Rows whose name starts with "last" damage the second record, so the first survives; every
    // other row damages the first, so the second survives.
    EXPECT_EQ(records[0].Key, std::string(row.name).rfind("last", 0) == 0 ? a.Key : b.Key);
  }
}

// The subject and body both carry the given word, so each stored file can later be told apart by
// its Subject line.
std::string Message(const std::string& subject) {
  return "From: a@example.org\r\nSubject: " + subject + "\r\n\r\nthe body of " + subject + "\r\n";
}

// What recovery makes of each kind of file a cut session can leave. Each row
// stores "first" and "old" for good, then "new" and "other" in a session that is not
// committed, and does something to "new" before recovering: a whole file is
// registered (and its deletion on the server asked for), wherever it is; a
// lost or damaged one is dropped so that it is fetched again, its remains
// removed when they are provably its own and shorter; "other" is never
// touched.
TEST(FetchJournalTest, RecoveryKeepsWholeFilesAndDropsLostOnes) {
  enum class TDamage { None, BackUnderFetchName, Renumbered, CutShort, Removed, SameSizeOtherBytes, SavedThenRemoved };
  const struct {
    const char* name;
    TDamage damage;
    bool registered;
    bool fileStays;
  } rows[] = {
      {"whole", TDamage::None, true, true},
      {"whole under its fetch name", TDamage::BackUnderFetchName, true, true},
      {"renumbered by a purge", TDamage::Renumbered, true, true},
      {"cut short", TDamage::CutShort, false, false},
      {"removed", TDamage::Removed, false, false},
      {"same size, other bytes", TDamage::SameSizeOtherBytes, false, true},
      {"key saved, then removed by the user", TDamage::SavedThenRemoved, true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir dir;
    TTolvar engine(TEngineHome{dir.Path(), "pelmo"});
    engine.SetTimerEnabled(false);
    auto& account = engine.Accounts->Add("acct");
    for (const char* subject : {"first", "old"}) {
      TMailMessage m;
      m.Parse(Message(subject));
      account.inbox->AddMessage(m, "");
    }

    // "new" is the file each row damages; "other" is stored in the same batch and must come
    // through every row unchanged.
    const std::uint32_t newKey = 0x11111111, otherKey = 0x22222222;
    std::string newName, newBytes;
    {
      TFetchBatch batch(account);
      for (const auto& [key, subject] : {std::pair{newKey, "new"}, std::pair{otherKey, "other"}}) {
        TMailMessage m;
        m.Parse(Message(subject));
        // Each message is stored under its fetch temporary name. The callback reports the staged
        // file to the batch and keeps the final name and bytes of "new" for the damage step.
        account.inbox->AddMessageUnsynced(m, "", TTolvarAccount::FetchTempName(key), [&](const TStagedFile& f) {
          batch.Stored(key, true, f);
          if (key == newKey) newName = f.Name, newBytes = std::string(f.Bytes);
        });
      }
      // Before commit the key already counts as seen in memory but is not yet saved.
      EXPECT_TRUE(account.IsSeen(newKey));
      EXPECT_FALSE(account.SeenRegister.IsSaved(newKey));
    }  // cut: no Commit
    // "first" and "old" hold the first two numbers, so "new" is expected as the third file.
    ASSERT_EQ(newName, "00003.msg");
    const std::string newPath = account.InboxPath() + newName;
    switch (row.damage) {
      case TDamage::None:
        break;
      case TDamage::BackUnderFetchName:
        ASSERT_EQ(std::rename(newPath.c_str(), (account.InboxPath() + TTolvarAccount::FetchTempName(newKey)).c_str()),
                  0);
        break;
      case TDamage::Renumbered:
        account.inbox->Delete(0);  // "new" is 00002.msg now, "other" 00003.msg
        break;
      case TDamage::CutShort:
        TruncateFile(newPath, static_cast<std::int64_t>(newBytes.size() / 2));
        break;
      case TDamage::Removed:
        DeleteFileIfExists(newPath);
        break;
      case TDamage::SameSizeOtherBytes: {
        std::string other = newBytes;
        // Flipping the low bit of the last body letter keeps the size equal while changing the
        // content.
        other[other.size() - 3] ^= 1;
        test::WriteAll(newPath, other);
        break;
      }
      case TDamage::SavedThenRemoved:
        account.SeenRegister.Save({newKey});
        DeleteFileIfExists(newPath);
        break;
    }

    // The result is 0 for rows where "new" ends up registered and 1 where it is dropped to be
    // fetched again.
    EXPECT_EQ(RecoverFetchJournal(account), row.registered ? 0 : 1);
    // The journal is gone after recovery in every row, whatever happened to "new".
    EXPECT_FALSE(FileExists(account.FetchJournalFile()));
    EXPECT_EQ(account.IsSeen(newKey), row.registered);
    EXPECT_EQ(account.SeenRegister.IsSaved(newKey), row.registered);
    EXPECT_TRUE(account.SeenRegister.IsSaved(otherKey));
    const std::string saved = test::ReadAll(account.AccountPath() + "msgcrc");
    // Both the saved key file and the pending deletions file are searched for the key's file form.
    EXPECT_EQ(saved.find(KeyFileBytes(newKey)) != std::string::npos, row.registered);
    EXPECT_NE(saved.find(KeyFileBytes(otherKey)), std::string::npos);
    const std::string deletions = test::ReadAll(account.PendingDeletionsFile());
    EXPECT_EQ(deletions.find(KeyFileBytes(newKey)) != std::string::npos, row.registered);
    EXPECT_NE(deletions.find(KeyFileBytes(otherKey)), std::string::npos);

    // The folder as the next start sees it.
    account.inbox->Reload();
    // Reloading and recovering interrupted stores reproduce what the next start would do with the
    // folder.
    account.RecoverInterruptedStores();
    std::vector<std::string> subjects;
    for (const auto& item : account.inbox->Snapshot()) {
      const auto bytes = ReadFileBytes(item->GetFileName());
      ASSERT_TRUE(bytes);
      const size_t at = bytes->find("Subject: ");
      // The 9 is the length of "Subject: ", so this takes the subject up to its CRLF.
      subjects.push_back(bytes->substr(at + 9, bytes->find("\r\n", at) - at - 9));
    }
    auto count = [&](const char* subject) { return std::count(subjects.begin(), subjects.end(), subject); };
    EXPECT_EQ(count("new"), row.fileStays ? 1 : 0);
    EXPECT_EQ(count("old"), 1);
    EXPECT_EQ(count("other"), 1);
    // The directory holds no file beyond those the folder lists, so any remains of a dropped "new"
    // were removed.
    EXPECT_EQ(test::FileNames(account.InboxPath()).size(), subjects.size());
  }
}

}  // namespace
}  // namespace pelmo
