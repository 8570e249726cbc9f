#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "actions/Refilter.h"
#include "engine/TolvarUnit.h"
#include "platform/Files.h"
#include "platform/TextLines.h"
#include "support/TestSupport.h"
#include "engine/TestAccounts.h"

namespace pelmo {
namespace {

std::string MessageText(const std::string& subject, const std::string& body) {
  return "Received: from relay.example.org ([192.0.2.10]) by mx.example.net\r\n"
         "From: sender@example.org\r\nTo: bob@example.net\r\nSubject: " +
         subject + "\r\nDate: Sat, 05 Dec 2026 10:00:00 +0000\r\n\r\n" + body + "\r\n";
}

// A stored file without the stamps that moves add ("Received: trashed by
// Pelmo; ..."): what must be left is the original file, byte for byte.
std::string WithoutStamps(const std::string& stored) {
  std::string out;
  for (size_t at = 0; at < stored.size();) {
    size_t end = stored.find("\r\n", at);
    end = end == std::string::npos ? stored.size() : end + 2;
    const std::string_view line(stored.data() + at, end - at);
    if (!(line.rfind("Received: ", 0) == 0 && line.find(" by Pelmo; ") != std::string_view::npos)) out += line;
    at = end;
  }
  return out;
}

struct TFolderFile {
  std::string folder;
  std::string text;  // stamps taken off
};

class RefilterTest : public ::testing::Test {
 protected:
  void SetUp() override { MakeEngine(); }

  void MakeEngine() {
    engine.reset();
    home = std::make_unique<test::TempDir>();
    engine = std::make_unique<TTolvar>(TEngineHome{home->Path(), "pelmo"});
    engine->SetTimerEnabled(false);
  }

  TTolvarAccount& NewAccount(const std::string& name) {
    auto& a = engine->Accounts->Add(name);
    a.name = name;
    test::UseTestRules(a);
    return a;
  }

  // The file the store writes for a message.
  static std::string StoredForm(const std::string& subject, const std::string& body) {
    TMailMessage m;
    m.Parse(MessageText(subject, body));
    return m.SaveToStoredText();
  }
  static void WriteFolder(const std::string& path, const std::vector<std::string>& files) {
    ForceDirectories(path);
    for (size_t i = 0; i < files.size(); ++i) test::WriteAll(path + MessageFileName(static_cast<int>(i)), files[i]);
  }

  // Stores a message and returns the item and its file's bytes.
  static std::pair<TMessageItemPtr, std::string> Store(TTolvarMessageCollection& folder, const std::string& subject,
                                                       const std::string& body = "body") {
    TMailMessage m;
    m.Parse(MessageText(subject, body));
    auto item = folder.AddMessage(m, "");
    return {item, test::ReadAll(item->FileName())};
  }

  // Every message file on disk in the account's three folders. Between
  // passes also checks that the numbering has no gap and that no temporary
  // file stayed.
  static std::vector<TFolderFile> OnDisk(TTolvarAccount& a, bool betweenPasses = true) {
    std::vector<TFolderFile> out;
    for (const auto& [folder, path] : std::vector<std::pair<std::string, std::string>>{
             {"inbox", a.InboxPath()}, {"quarantine", a.QuarantinePath()}, {"trash", a.TrashPath()}}) {
      const auto entries = ListDirectory(path);
      for (size_t i = 0; i < entries.size(); ++i) {
        if (betweenPasses) {
          EXPECT_EQ(entries[i].name, MessageFileName(static_cast<int>(i))) << path;
        }
        if (auto bytes = ReadFileBytes(path + entries[i].name)) out.push_back({folder, WithoutStamps(*bytes)});
      }
    }
    return out;
  }

  std::unique_ptr<test::TempDir> home;
  std::unique_ptr<TTolvar> engine;
};

// A POP3 session's QUIT purges and renumbers the inbox while a re-filter
// reads and moves its messages: every message must still be judged and
// moved as itself, never by the bytes of the message that took its number.
TEST_F(RefilterTest, PurgesBesideARefilterNeverMixUpMessages) {
  constexpr int kRounds = 30;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    MakeEngine();
    std::map<std::string, std::string> expected;  // stored text -> folder it must end in
    std::map<std::string, bool> victimTexts;      // what the POP3 client deletes -> may end in the trash
    std::vector<std::string> inboxFiles, quarantineFiles;
    const std::string pad(200 + round * 37, 'x');
    for (int k = 0; k < 10; ++k) {
      const std::string n = std::to_string(k);
      // Many deletions before each message that moves: each renumbers it.
      for (int v = 0; v < 12; ++v) {
        const bool rejected = v % 3 == 0;
        inboxFiles.push_back(
            StoredForm((rejected ? "reject-me victim " : "accept-me victim ") + n + "." + std::to_string(v), pad));
        victimTexts[inboxFiles.back()] = rejected;
      }
      inboxFiles.push_back(StoredForm("accept-me " + n, pad + n));
      expected[inboxFiles.back()] = "inbox";
      inboxFiles.push_back(StoredForm("reject-me " + n, pad + n));
      expected[inboxFiles.back()] = "trash";
      if (k >= 2) continue;  // the quarantine is nobody else's: a few will do
      quarantineFiles.push_back(StoredForm("accept-me q " + n, n));
      expected[quarantineFiles.back()] = "inbox";
      quarantineFiles.push_back(StoredForm("reject-me q " + n, n));
      expected[quarantineFiles.back()] = "trash";
      quarantineFiles.push_back(StoredForm("neutral q " + n, n));
      expected[quarantineFiles.back()] = "quarantine";
    }
    // Written as they stand before the account is made, so its scan takes
    // them in: storing each through the folder would flush each to disk.
    WriteFolder(home->Path() + "accounts/acct/inbox/", inboxFiles);
    WriteFolder(home->Path() + "accounts/acct/quarantine/", quarantineFiles);
    auto& a = NewAccount("acct");
    ASSERT_EQ(a.inbox->Count(), static_cast<int>(inboxFiles.size()));
    std::vector<TMessageItemPtr> victims;
    for (const auto& item : a.inbox->Snapshot())
      if (victimTexts.count(test::ReadAll(item->FileName()))) victims.push_back(item);

    std::atomic<bool> go{false};
    std::thread purger([&] {
      while (!go) std::this_thread::yield();
      for (const auto& victim : victims) {
        // As a session's QUIT does it.
        a.inbox->MarkDeletedAndPurge({victim});
      }
    });
    go = true;
    if (round % 2 == 0) {
      a.RefilterAccount();
    } else {
      // The fetch's way in: one index at a time, as the folder stands now.
      for (int i = 0; i < a.inbox->Count(); ++i) ReclassifyStored(a, i, -1, false);
      for (int i = 0; i < a.quarantine->Count(); ++i) ReclassifyStored(a, -1, i, false);
    }
    purger.join();
    a.RefilterAccount();  // whatever the race left unjudged

    std::map<std::string, std::vector<std::string>> found;
    for (const auto& f : OnDisk(a)) found[f.text].push_back(f.folder);
    for (const auto& [text, folder] : expected)
      EXPECT_EQ(found[text], std::vector<std::string>{folder}) << text.substr(0, 200);
    for (const auto& [text, mayBeTrashed] : victimTexts) {
      const auto& where = found[text];
      EXPECT_TRUE(where.empty() || (mayBeTrashed && where == std::vector<std::string>{"trash"}))
          << text.substr(0, 200);
    }
    for (const auto& [text, where] : found)
      EXPECT_TRUE(expected.count(text) || victimTexts.count(text)) << "a stranger: " << text.substr(0, 200);
    EXPECT_EQ(static_cast<size_t>(a.inbox->Count() + a.quarantine->Count() + a.trash->Count()), OnDisk(a).size());

    // Each log line names the message that was moved.
    for (const auto& line : SplitLines(engine->Log.LogText())) {
      if (line.find("\tTrashed - ") != std::string::npos)
        EXPECT_NE(line.find("Subject: reject-me"), std::string::npos) << line;
      else if (line.find("\tAccepted - ") != std::string::npos)
        EXPECT_NE(line.find("Subject: accept-me q"), std::string::npos) << line;
      else
        ADD_FAILURE() << line;
    }
    if (HasFailure()) break;
  }
}

// A move is a copy followed by the removal of the original. The original's
// file goes right after its copy is stored, not at the purge after the pass,
// so a process killed in the middle of a pass leaves no message twice.
TEST_F(RefilterTest, AMovedMessageIsNeverOnDiskTwice) {
  auto& a = NewAccount("acct");
  std::vector<std::string> texts;
  for (const char* subject : {"reject-me 1", "neutral 2", "accept-me 3", "reject-me 4"})
    texts.push_back(Store(*a.inbox, subject).second);
  texts.push_back(Store(*a.quarantine, "accept-me q").second);

  int checks = 0;
  engine->Log.OnChange = [&](TTolvarLog&) {
    // The moment after one move: what a restart would find.
    ++checks;
    std::vector<std::string> onDisk;
    for (const auto& f : OnDisk(a, false)) onDisk.push_back(f.text);
    std::sort(onDisk.begin(), onDisk.end());
    auto all = texts;
    std::sort(all.begin(), all.end());
    EXPECT_EQ(onDisk, all) << "after move " << checks;
    // The moved items stay listed until the purge: the pass's positions hold.
    if (checks == 1) {
      EXPECT_EQ(a.inbox->Count(), 4);
    }
  };
  a.RefilterAccount();
  engine->Log.OnChange = nullptr;
  EXPECT_EQ(checks, 4);
  EXPECT_EQ(a.inbox->Count(), 2);
  EXPECT_EQ(a.quarantine->Count(), 1);
  EXPECT_EQ(a.trash->Count(), 2);
}

// A POP3 client deletes a message while the re-filter is moving it: the
// client's deletion wins, and the copy already stored is taken back.
TEST_F(RefilterTest, AMessageAClientDeletesWhileItIsMovedIsNotKept) {
  auto& a = NewAccount("acct");
  Store(*a.inbox, "accept-me 1");
  const auto doomed = Store(*a.inbox, "reject-me 2").first;
  a.trash->SetOnChange([&](TTolvarMessageCollection&) {
    // The copy is stored: now a session's QUIT removes the original.
    a.inbox->MarkDeletedAndPurge({doomed});
  });
  a.RefilterAccount();
  a.trash->SetOnChange(nullptr);

  EXPECT_EQ(a.trash->Count(), 0);
  EXPECT_TRUE(ListDirectory(a.TrashPath()).empty());
  EXPECT_EQ(a.inbox->Count(), 1);
  EXPECT_EQ(ListDirectory(a.InboxPath()).size(), 1u);
  EXPECT_EQ(engine->Log.LogText(), "");
  EXPECT_NE(engine->StatusHistoryText().find("\tFILTER\tacct\tAccepted=0 Trashed=0 Quarantined=0\r\n"),
            std::string::npos);
}

// The fetch judges a message it just quarantined on its body: a move to the
// trash removes the quarantine's file at once, keeps the item listed (the
// fetch purges later) and keeps no parsed copy in memory.
TEST_F(RefilterTest, BodyPassAfterQuarantineMovesAtOnceAndKeepsNoMessageInMemory) {
  auto& a = NewAccount("acct");
  Store(*a.quarantine, "neutral", "nothing to see");
  TMailMessage m;
  m.Parse(MessageText("neutral 2", "buy trash-body now"));
  const auto item = a.quarantine->AddMessage(m, "quarantined");

  EXPECT_EQ(ReclassifyStored(a, -1, a.quarantine->Count() - 1, true), -1);
  EXPECT_TRUE(item->Deleted);
  EXPECT_EQ(a.quarantine->Count(), 2);
  EXPECT_EQ(ListDirectory(a.QuarantinePath()).size(), 1u);
  ASSERT_EQ(a.trash->Count(), 1);
  EXPECT_NE(test::ReadAll(a.TrashPath() + "00001.msg").find("buy trash-body now"), std::string::npos);
  // Judged again (a second call for the same index): nothing more happens.
  EXPECT_EQ(ReclassifyStored(a, -1, 1, true), 0);
  EXPECT_EQ(a.trash->Count(), 1);
  EXPECT_TRUE(a.quarantine->PurgeDeleted());
  EXPECT_EQ(a.quarantine->Count(), 1);
}

// A stored file that cannot be read is one message's error: the log names
// it, the other messages and accounts are still re-filtered, and the
// FILTER lines are written.
TEST_F(RefilterTest, AnUnreadableFileIsLoggedAndTheRestGoesOn) {
  const struct {
    const char* name;
    void (*spoil)(const std::string& file);
    const char* reason;
  } cases[] = {
      {"missing", [](const std::string& f) { DeleteFileIfExists(f); }, "No such file or directory"},
      {"a folder in its place",
       [](const std::string& f) {
         DeleteFileIfExists(f);
         ForceDirectories(f);
       },
       "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MakeEngine();
    auto& first = NewAccount("first");
    auto& second = NewAccount("second");
    Store(*first.inbox, "reject-me 1");
    Store(*first.inbox, "reject-me 2");
    const auto spoiled = Store(*first.inbox, "reject-me 3").first;
    Store(*first.quarantine, "accept-me q");
    Store(*second.inbox, "reject-me s");
    const std::string file = spoiled->FileName();
    c.spoil(file);

    engine->RefilterAllAccounts();
    EXPECT_EQ(first.trash->Count(), 2);
    EXPECT_EQ(first.inbox->Count(), 2);  // the spoiled one and the accepted one
    EXPECT_EQ(first.quarantine->Count(), 0);
    EXPECT_EQ(second.trash->Count(), 1);
    EXPECT_EQ(second.inbox->Count(), 0);
    const std::string log = engine->Log.LogText();
    EXPECT_NE(log.find("\tfirst\tError - first - Cannot read " + file + ": " + c.reason + "\r\n"), std::string::npos)
        << log;
    const std::string status = engine->StatusHistoryText();
    EXPECT_NE(status.find("\tFILTER\tfirst\tAccepted=1 Trashed=2 Quarantined=0\r\n"), std::string::npos) << status;
    EXPECT_NE(status.find("\tFILTER\tsecond\tAccepted=0 Trashed=1 Quarantined=0\r\n"), std::string::npos) << status;
  }
}

// A failure that ends a pass (here the log cannot be written any more)
// still purges the folders, writes the FILTER line and lets the next
// account run: no message stays in two places.
TEST_F(RefilterTest, AFailedPassStillPurgesAndTheNextAccountRuns) {
  auto& first = NewAccount("first");
  auto& second = NewAccount("second");
  for (const char* subject : {"reject-me 1", "reject-me 2", "reject-me 3"}) Store(*first.inbox, subject);
  Store(*second.inbox, "reject-me s");
  const std::string logFile = engine->LogFileName();
  engine->Log.OnChange = [&](TTolvarLog&) {
    // After the first line: a folder where the log was.
    DeleteFileIfExists(logFile);
    ForceDirectories(logFile);
  };

  engine->RefilterAllAccounts();
  engine->Log.OnChange = nullptr;
  EXPECT_EQ(ListDirectory(first.InboxPath()).size(), 1u);  // the third was never reached
  EXPECT_EQ(first.inbox->Count(), 1);
  EXPECT_EQ(ListDirectory(first.TrashPath()).size(), 2u);
  EXPECT_EQ(ListDirectory(second.InboxPath()).size(), 0u);
  EXPECT_EQ(second.inbox->Count(), 0);
  EXPECT_EQ(ListDirectory(second.TrashPath()).size(), 1u);
  EXPECT_FALSE(first.Busy);
  EXPECT_FALSE(second.Busy);
  const std::string status = engine->StatusHistoryText();
  for (const char* line : {"\tFILTER\tfirst\tAccepted=0 Trashed=1 Quarantined=0\r\n", "\tFILTER\tfirst\tException: ",
                           "\tFILTER\tsecond\tAccepted=0 Trashed=0 Quarantined=0\r\n", "\tFILTER\tsecond\tException: "})
    EXPECT_NE(status.find(line), std::string::npos) << line << "\n" << status;
}

}  // namespace
}  // namespace pelmo
