#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/DateTime.h"
#include "platform/Files.h"
#include "platform/TextLines.h"
#include "platform/TextSearch.h"
#include "store/TolvarMessageCollection.h"
#include "support/TestSupport.h"

namespace pelmo {
namespace {

using test::ReadAll;
using test::WriteAll;

std::string Msg(const std::string& subject, const std::string& extraHeader = "") {
  return extraHeader + "From: a@example.org\r\nSubject: " + subject + "\r\n\r\nbody of " + subject + "\r\n.\r\n";
}

class MessageCollectionTest : public ::testing::Test {
 protected:
  std::string Folder() const { return dir.Path() + "inbox/"; }
  void Put(const std::string& name, const std::string& bytes) {
    ForceDirectories(Folder());
    WriteAll(Folder() + name, bytes);
  }
  std::vector<std::string> FileNames() const { return test::FileNames(Folder()); }
  test::TempDir dir;
};

TEST_F(MessageCollectionTest, ScanTakesInEveryMsgFileAndNumbersWithoutGaps) {
  Put("00001.msg", Msg("one"));
  Put("00003.msg", Msg("three"));
  Put("extra.msg", Msg("extra"));
  Put("notes.txt", "not a message");
  int changes = 0;
  TTolvarMessageCollection c(Folder());
  c.SetOnChange([&](TTolvarMessageCollection&) { ++changes; });
  ASSERT_EQ(c.Count(), 3);
  EXPECT_EQ(FileNames(), (std::vector<std::string>{"00001.msg", "00002.msg", "00003.msg", "notes.txt"}));
  EXPECT_EQ(ReadAll(Folder() + "00002.msg"), Msg("three"));
  EXPECT_EQ(ReadAll(Folder() + "00003.msg"), Msg("extra"));
  EXPECT_EQ(c.GetItem(2)->FileName(), Folder() + "00003.msg");
  EXPECT_EQ(c.GetItem(-1), nullptr);
  EXPECT_EQ(c.GetItem(3), nullptr);
  c.Reload();
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(c.Count(), 3);
}

TEST_F(MessageCollectionTest, PurgeKeepsOrderSizesAndFiles) {
  for (int i = 1; i <= 5; ++i) Put(MessageFileName(i - 1), Msg(std::string(static_cast<size_t>(i), 'x')));
  TTolvarMessageCollection c(Folder());
  std::vector<std::int64_t> sizes;
  for (int i = 0; i < 5; ++i) sizes.push_back(c.GetItem(i)->GetSize());
  auto fifth = c.GetItem(4);
  c.GetItem(1)->SetDeleted(true);
  c.GetItem(3)->SetDeleted(true);
  int changes = 0;
  c.SetOnChange([&](TTolvarMessageCollection&) { ++changes; });
  EXPECT_TRUE(c.PurgeDeleted());
  EXPECT_FALSE(c.PurgeDeleted());
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(FileNames(), (std::vector<std::string>{"00001.msg", "00002.msg", "00003.msg"}));
  EXPECT_EQ(ReadAll(Folder() + "00002.msg"), Msg("xxx"));
  EXPECT_EQ(ReadAll(Folder() + "00003.msg"), Msg("xxxxx"));
  EXPECT_EQ(c.GetItem(1)->GetSize(), sizes[2]);
  EXPECT_EQ(c.GetItem(2)->GetSize(), sizes[4]);
  EXPECT_EQ(fifth->IndexOf(), 2);  // a holder's item follows its message
  EXPECT_EQ(c.TotalSize(), sizes[0] + sizes[2] + sizes[4]);
  const auto view = c.SizedSnapshot();
  ASSERT_EQ(view.size(), 3u);
  EXPECT_EQ(view[2].Item, fifth);
  EXPECT_EQ((std::vector<std::int64_t>{view[0].Size, view[1].Size, view[2].Size}),
            (std::vector<std::int64_t>{sizes[0], sizes[2], sizes[4]}));

  c.Delete(7);
  c.Delete(-1);
  c.Delete(0);
  EXPECT_EQ(FileNames(), (std::vector<std::string>{"00001.msg", "00002.msg"}));
  EXPECT_EQ(ReadAll(Folder() + "00001.msg"), Msg("xxx"));
  EXPECT_EQ(changes, 1);  // Delete does not notify
}

TEST_F(MessageCollectionTest, NoFileItDoesNotKnowIsOverwritten) {
  // "0.msg" sorts before "00001.msg", so the two must trade places.
  Put("0.msg", Msg("zero"));
  Put("00001.msg", Msg("one"));
  TTolvarMessageCollection c(Folder());
  EXPECT_EQ(ReadAll(Folder() + "00001.msg"), Msg("zero"));
  EXPECT_EQ(ReadAll(Folder() + "00002.msg"), Msg("one"));

  // A file dropped in by hand where the next message goes moves aside.
  Put("00003.msg", Msg("dropped in"));
  TMailMessage m;
  m.LoadFromStoredText(Msg("new"));
  c.AddMessage(m, "");
  EXPECT_EQ(ReadAll(Folder() + "00003.msg"), Msg("new"));
  EXPECT_EQ(ReadAll(Folder() + "00004.msg"), Msg("dropped in"));
  c.Reload();
  EXPECT_EQ(c.Count(), 4);
}

// What a POP3 session sees and removes: its view leaves out what is on its
// way out, and its QUIT removes only what is still in this folder.
TEST_F(MessageCollectionTest, MarkDeletedAndPurgeTouchesOnlyItsOwnFolder) {
  for (int i = 0; i < 4; ++i) Put(MessageFileName(i), Msg(std::to_string(i)));
  TTolvarMessageCollection c(Folder());
  TTolvarMessageCollection other(dir.Path() + "other/");
  TMailMessage m;
  m.LoadFromStoredText(Msg("elsewhere"));
  const auto stranger = other.AddMessage(m, "");
  c.GetItem(3)->SetDeleted(true);  // moved away by a re-filter, say

  const auto view = c.SizedSnapshot();
  ASSERT_EQ(view.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(view[static_cast<size_t>(i)].Item, c.GetItem(i));
    EXPECT_EQ(view[static_cast<size_t>(i)].Size, static_cast<std::int64_t>(Msg(std::to_string(i)).size()));
  }

  const auto first = c.GetItem(0);
  EXPECT_TRUE(c.MarkDeletedAndPurge({first}));  // takes the marked fourth along
  EXPECT_EQ(FileNames(), (std::vector<std::string>{"00001.msg", "00002.msg"}));
  int changes = 0;
  c.SetOnChange([&](TTolvarMessageCollection&) { ++changes; });
  // The first has left already; the stranger was never here.
  EXPECT_TRUE(c.MarkDeletedAndPurge({first, view[2].Item, stranger}));
  EXPECT_FALSE(c.MarkDeletedAndPurge({}));
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(FileNames(), std::vector<std::string>{"00001.msg"});
  EXPECT_EQ(ReadAll(Folder() + "00001.msg"), Msg("1"));
  EXPECT_FALSE(stranger->Deleted);
  EXPECT_FALSE(other.PurgeDeleted());
  EXPECT_EQ(ReadAll(dir.Path() + "other/00001.msg"), Msg("elsewhere"));
}

// An item reads its own message wherever a purge has renumbered its file,
// and nothing once it has left the folder.
TEST_F(MessageCollectionTest, AnItemReadsItsOwnFileAfterARenumberAndNothingOnceGone) {
  for (int i = 0; i < 3; ++i) Put(MessageFileName(i), Msg("s" + std::to_string(i)));
  TTolvarMessageCollection c(Folder());
  const auto first = c.GetItem(0);
  const auto third = c.GetItem(2);
  ASSERT_TRUE(c.MarkDeletedAndPurge({first}));

  const auto header = third->ReadHeader();
  ASSERT_TRUE(header);
  EXPECT_EQ(header->Subject(), "s2");
  EXPECT_TRUE(header->Body().empty());
  const auto opened = third->OpenStoredFile();
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->Name, Folder() + "00002.msg");
  ASSERT_TRUE(opened->File.Valid());
  std::string bytes(256, '\0');
  const ssize_t got = ::read(opened->File.Get(), bytes.data(), bytes.size());
  bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
  EXPECT_EQ(bytes, Msg("s2"));

  EXPECT_FALSE(first->ReadHeader());
  EXPECT_FALSE(first->OpenStoredFile());

  // A file taken away behind the folder's back: an error for whoever reads
  // it, and no bytes to count.
  ASSERT_TRUE(DeleteFileIfExists(Folder() + "00002.msg"));
  EXPECT_THROW(third->ReadHeader(), TFileError);
  const auto missing = third->OpenStoredFile();
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->File.Valid());
  EXPECT_EQ(third->GetSize(), 0);
}

class FixedClock {
 public:
  explicit FixedClock(TDateTime now, const char* tz) {
    const char* old = std::getenv("TZ");
    oldTz_ = old ? old : "";
    hadTz_ = old != nullptr;
    setenv("TZ", tz, 1);
    tzset();
    SetClockForTesting([now] { return now; });
  }
  ~FixedClock() {
    SetClockForTesting(nullptr);
    if (hadTz_)
      setenv("TZ", oldTz_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::string oldTz_;
  bool hadTz_ = false;
};

TEST_F(MessageCollectionTest, AddMessageStampsBeforeTheFirstReceivedLine) {
  for (int i = 0; i < 4; ++i) Put(MessageFileName(i), Msg(std::to_string(i)));
  TTolvarMessageCollection c(Folder());
  const FixedClock clock(EncodeDateTime(2026, 12, 5, 15, 4, 5), "AEST-10");

  TMailMessage m;
  m.Parse("Return-Path: <a@x>\r\nReceived: from x ([192.0.2.1]) by y\r\nReceived: from z\r\nSubject: s\r\n\r\nb\r\n");
  auto item = c.AddMessage(m, "quarantined");
  EXPECT_EQ(item->IndexOf(), 4);
  EXPECT_EQ(ReadAll(Folder() + "00005.msg"),
            "Return-Path: <a@x>\r\nReceived: quarantined by Pelmo; Sat, 05 Dec 2026 15:04:05 +1000\r\n"
            "Received: from x ([192.0.2.1]) by y\r\nReceived: from z\r\nSubject: s\r\n\r\nb\r\n.\r\n");
  // The caller's message carries the stamp too.
  EXPECT_NE(m.Text().find("quarantined by Pelmo"), std::string::npos);
  // The stamp is no "Received: from " line.
  EXPECT_EQ(item->GetReceivedAddresses(false), "192.0.2.1");

  // No Received line: stored as it came.
  TMailMessage plain;
  plain.Parse("Subject: plain\r\n\r\n.dot\r\n");
  const auto plainItem = c.AddMessage(plain, "accepted");
  EXPECT_EQ(ReadAll(Folder() + "00006.msg"), "Subject: plain\r\n\r\n..dot\r\n.\r\n");
  EXPECT_EQ(plainItem->GetSize(), static_cast<std::int64_t>(ReadAll(Folder() + "00006.msg").size()));
}

// The stamp goes straight into the header; what is stored must be what
// parsing the whole text again with the stamp line in it gives, for folded
// fields, a Received field that is not the first, bare LF and CR line ends,
// a continuation line first, and the sample messages.
TEST_F(MessageCollectionTest, StampedBytesEqualTheTextParsedAgainWithTheStampLine) {
  std::vector<std::string> texts = {
      "Received: from a\r\n\tby b\r\nSubject: folded\r\n  more\r\n\r\nbody\r\n",
      "Subject: s\nX-Received: no\nreceived: from lower\n\nline\rline\n",
      " continuation first\r\nReceived: from x\r\n\r\n.dot\r\n..two\r\n",
      "Received: only header",
  };
  for (const auto& e : ListDirectory(PELMO_TEST_DATA))
    if (!e.isFolder) texts.push_back(ReadAll(std::string(PELMO_TEST_DATA) + "/" + e.name));
  TTolvarMessageCollection c(Folder());
  const FixedClock clock(EncodeDateTime(2026, 12, 5, 15, 4, 5), "AEST-10");
  const std::string stamp = "Received: trashed by Pelmo; Sat, 05 Dec 2026 15:04:05 +1000";
  for (const auto& text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    TMailMessage m;
    m.LoadFromStoredText(text);
    TMailMessage reference;
    reference.LoadFromStoredText(text);
    std::vector<std::string> lines = reference.Lines();
    for (size_t i = 0; i < lines.size() && !lines[i].empty(); ++i) {
      if (!StartsWithText(lines[i], "Received:")) continue;
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(i), stamp);
      reference.Parse(JoinLines(lines));
      break;
    }
    const auto item = c.AddMessage(m, "trashed");
    EXPECT_EQ(*item->ReadStoredBytes(), reference.SaveToStoredText());
  }
}

// The fetch's add: the stamped bytes are complete under the temporary name
// when beforeCommit learns the number they take and what they are; a
// beforeCommit that throws stores nothing and leaves no file.
TEST_F(MessageCollectionTest, AddMessageUnsyncedTellsWhatItStagedBeforeItsNumber) {
  Put("00001.msg", Msg("one"));
  TTolvarMessageCollection c(Folder());
  TMailMessage m;
  m.Parse("Received: from x\r\nSubject: s\r\n\r\n.dot\r\n");
  std::string name, bytes;
  auto item = c.AddMessageUnsynced(m, "accepted", "fetch-1.tmp", [&](const TStagedFile& f) {
    EXPECT_EQ(f.FolderPath, Folder());
    EXPECT_EQ(f.TempName, "fetch-1.tmp");
    EXPECT_EQ(ReadAll(Folder() + f.TempName), f.Bytes);
    name = f.Name;
    bytes = f.Bytes;
  });
  EXPECT_EQ(name, "00002.msg");
  EXPECT_EQ(ReadAll(Folder() + "00002.msg"), bytes);
  EXPECT_EQ(bytes.rfind("Received: accepted by Pelmo; ", 0), 0u) << bytes;
  EXPECT_NE(bytes.find("\r\n\r\n..dot\r\n.\r\n"), std::string::npos) << bytes;
  EXPECT_EQ(item->GetSize(), static_cast<std::int64_t>(bytes.size()));

  TMailMessage refused;
  refused.Parse("Subject: r\r\n\r\nb\r\n");
  EXPECT_THROW(c.AddMessageUnsynced(refused, "", "fetch-2.tmp", [](const TStagedFile&) { throw TFileError("no"); }),
               TFileError);
  EXPECT_EQ(c.Count(), 2);
  EXPECT_EQ(FileNames(), (std::vector<std::string>{"00001.msg", "00002.msg"}));
}

TEST_F(MessageCollectionTest, StampZoneFollowsDaylightSaving) {
  ForceDirectories(Folder());
  TTolvarMessageCollection c(Folder());
  const FixedClock clock(EncodeDateTime(2026, 7, 1, 12, 0, 0), "EST5EDT,M3.2.0,M11.1.0");
  TMailMessage m;
  m.Parse("Received: from x\r\n\r\n");
  c.AddMessage(m, "accepted");
  EXPECT_NE(ReadAll(Folder() + "00001.msg").find("Wed, 01 Jul 2026 12:00:00 -0400\r\n"), std::string::npos);
}

TEST_F(MessageCollectionTest, AttachmentNameFromTheLineAfterTheDisposition) {
  const struct {
    const char* name;
    const char* text;
    const char* expected;
  } cases[] = {
      {"quoted", "Content-Disposition: attachment;\r\n\tfilename=\"report.pdf\"\r\n", "report.pdf"},
      {"unquoted", "content-disposition: ATTACHMENT;\r\n filename=report.pdf\r\n", "report.pdf"},
      {"same line is not seen", "Content-Disposition: attachment; filename=\"a.exe\"\r\nX: y\r\n", ""},
      {"only the first disposition counts",
       "Content-Disposition: attachment;\r\nX: y\r\nContent-Disposition: attachment;\r\n filename=\"b.zip\"\r\n", ""},
      {"last line", "Content-Disposition: attachment;", ""},
      {"text after closing quote dropped", "Content-Disposition: attachment;\r\n filename=\"x.doc\"; size=3\r\n",
       "x.doc"},
  };
  ForceDirectories(Folder());
  for (const auto& tc : cases) {
    TTolvarMessageCollection c(Folder());
    WriteAll(Folder() + "00001.msg", std::string("Subject: s\r\nMIME-Version: 1.0\r\n\r\n") + tc.text);
    c.Reload();
    EXPECT_EQ(c.GetItem(0)->GetAttachmentName(), tc.expected) << tc.name;
  }
}

TEST_F(MessageCollectionTest, FoldedTextJoinsTextPartsAndHtml) {
  const std::string data = std::string(PELMO_TEST_DATA) + "/";
  Put("00001.msg", ReadAll(data + "nested-multipart-attachments.msg") + ".\r\n");
  Put("00002.msg", ReadAll(data + "html-only-split-tag.msg") + ".\r\n");
  TTolvarMessageCollection c(Folder());

  const std::string folded = c.GetItem(0)->GetFoldedText();
  // The plain and the HTML alternative are in the body, decoded...
  EXPECT_NE(folded.find("\r\n\r\nThis is a multi-part message in MIME format.\r\nHello Bob, \r\n"), std::string::npos);
  EXPECT_NE(folded.find("<p>Hello <b>Bob</b></p>"), std::string::npos);
  // ...the attachments stay, with their headers, as they came.
  EXPECT_NE(folded.find("--outer-XYZ\r\nContent-Type: application/pdf; name=\"report.pdf\""), std::string::npos);
  EXPECT_NE(folded.find("\r\n\tfilename=\"report.pdf\"\r\n"), std::string::npos);
  EXPECT_EQ(folded.find("--inner-ABC"), std::string::npos);
  EXPECT_EQ(folded.substr(folded.size() - 18), "--outer-XYZ--\r\n.\r\n");

  const std::string html = c.GetItem(1)->GetFoldedText();
  EXPECT_NE(html.find("\r\n\r\n<html><body>Visit <a\r\nhref=\"http://example.com/x\">our shop</a></body></html>\r\n.\r\n"),
            std::string::npos)
      << html;
  EXPECT_EQ(html.find("--b1"), std::string::npos);

  // The fetch folds the message in hand: the same bytes as folding it written out.
  for (const auto& e : ListDirectory(data)) {
    TMailMessage m;
    m.Parse(ReadAll(data + e.name));
    EXPECT_EQ(FoldedText(m), FoldedText(m.SaveToStoredText())) << e.name;
  }
}

TEST_F(MessageCollectionTest, ConcurrentAddPurgeAndRead) {
  ForceDirectories(Folder());
  TTolvarMessageCollection c(Folder());
  std::atomic<bool> done{false};
  std::thread adder([&] {
    for (int i = 0; i < 150; ++i) {
      TMailMessage m;
      m.LoadFromStoredText(Msg("m" + std::to_string(i)));
      c.AddMessage(m, "");
    }
    done = true;
  });
  std::thread purger([&] {
    int round = 0;
    while (!done) {
      if (auto item = c.GetItem(0); item && ++round % 3 == 0) item->SetDeleted(true);
      c.PurgeDeleted();
    }
  });
  int reads = 0;
  while (!done) {
    for (const auto& item : c.Snapshot()) {
      const std::string text = item->GetFoldedText();
      // A file read while another thread renumbers is always whole.
      if (!text.empty()) {
        ++reads;
        ASSERT_EQ(text.rfind("From: a@example.org\r\n", 0), 0u) << text;
      }
      item->GetSize();
    }
    // Sized under the lock: no purge renames a file away in between.
    for (const auto& sized : c.SizedSnapshot()) ASSERT_GT(sized.Size, 0);
  }
  adder.join();
  purger.join();
  c.PurgeDeleted();
  // Files and items agree at the end.
  std::vector<std::string> expected;
  for (int i = 0; i < c.Count(); ++i) expected.push_back(MessageFileName(i));
  EXPECT_EQ(test::FileNames(Folder()), expected);
  EXPECT_GT(reads, 0);
}

}  // namespace
}  // namespace pelmo
