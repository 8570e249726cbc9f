/*
 * Tests the account store: the password scrambling used in options.ini, saving and reading each
 * account's options, mailbot and redirect files, the seen-message register file, and the list
 * operations on the engine's accounts. Most tests build an engine over a temporary home and change
 * accounts. They then build a fresh engine over the same folders to read back what was written,
 * since the engine reads the account folders under accounts/ when it is built.
 */
#include <gtest/gtest.h>

#include "engine/TolvarUnit.h"
#include "platform/Files.h"
#include "support/TestSupport.h"

namespace pelmo {
namespace {

using test::ReadAll;
using test::TempDir;
using test::WriteAll;

class AccountsTest : public ::testing::Test {
 protected:
  // Each call gives a new engine over the same temporary home, so a second call sees what the
  // first one wrote.
  std::unique_ptr<TTolvar> NewEngine() { return std::make_unique<TTolvar>(TEngineHome{dir.Path(), "pelmo"}); }
  std::string AccountFile(const std::string& account, const std::string& file) {
    return dir.Path() + "accounts/" + account + "/" + file;
  }
  TempDir dir;
};

TEST(PasswordScrambleTest, KnownValueAndRoundTrips) {
  // 'a'^'p', 'b'^'E', 'c'^'l', newest group in front.
  EXPECT_EQ(ScramblePassword("abc"), "000F00270011");
  EXPECT_EQ(UnscramblePassword("000F00270011"), "abc");
  EXPECT_EQ(ScramblePassword(""), "");
  EXPECT_EQ(UnscramblePassword(""), "");

  for (const std::string& pw : {std::string("s3cret!"), std::string("longer than the five-byte key"),
                               std::string("\xE9t\xE9 \x01\xFF", 6), std::string("pElMo")}) {
    const std::string stored = ScramblePassword(pw);
    // Four upper-case hex digits per password byte, for any byte value (0x01, 0xFF) and for
    // passwords longer than the key.
    EXPECT_EQ(stored.size(), pw.size() * 4);
    EXPECT_EQ(stored.find_first_not_of("0123456789ABCDEF"), std::string::npos) << stored;
    EXPECT_EQ(UnscramblePassword(stored), pw);
  }
}

// Unscrambling takes four-digit groups from the end, so a length that is not a multiple of four
// leaves a leading remainder that is ignored. A group that is not hex ends the result, keeping
// what was read before it: "000FZZZZ0011" yields only "a".
TEST(PasswordScrambleTest, DamagedStoredValues) {
  const struct {
    const char* name;
    const char* stored;
    const char* password;
  } cases[] = {
      {"leading remainder ignored", "F000F00270011", "abc"},
      {"lower-case hex accepted", "000f00270011", "abc"},
      {"stops at first non-hex group", "000FZZZZ0011", "a"},
      {"only a remainder", "001", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(UnscramblePassword(c.stored), c.password) << c.name;
}

TEST_F(AccountsTest, SaveLoadRoundTripKeepsEveryField) {
  {
    auto engine = NewEngine();
    auto& a = engine->Accounts->Add("work");
    a.name = "Work";
    a.email = "me@example.org";
    a.popserver = "pop.example.org";
    a.popport = 995;
    a.loginname = "me";
    a.password = "p=ss;w0rd";
    a.enablesend = false;
    a.senddirect = false;
    a.smtpserver = "smtp.example.org";
    a.smtpport = 587;
    a.smtploginname = "smtpme";
    a.smtppassword = "other";
    a.enablemailbot = true;
    a.enablefetch = true;
    a.nodownload = true;
    a.nodelete = true;
    a.enablefilters = true;
    a.rejectkb = 4194304;  // 4 GiB in kilobytes
    a.rejectownemail = true;
    a.rejectinvalidrecipient = true;
    a.rejectolddates = false;
    a.rejectillegalips = false;
    a.enableredirect = true;
    a.nameredirect = true;
    a.redirectquarantined = true;
    a.redirectdelete = true;
    a.away = true;
    a.rejectresponse = true;
    a.AwayText = "Away until Monday.\r\nRegards\r\n";
    a.RejectText = "No.\r\n";
    a.RedirectList = {"a@example.org", "b@example.org"};
    a.Save();
  }
  auto engine = NewEngine();
  ASSERT_EQ(engine->Accounts->Count(), 1);
  const auto& a = *engine->Accounts->Items(0);
  EXPECT_EQ(a.AccountDir(), "work");
  EXPECT_EQ(a.name, "Work");
  EXPECT_EQ(a.email, "me@example.org");
  EXPECT_EQ(a.popserver, "pop.example.org");
  EXPECT_EQ(a.popport, 995);
  EXPECT_EQ(a.loginname, "me");
  EXPECT_EQ(a.password, "p=ss;w0rd");
  EXPECT_FALSE(a.enablesend);
  EXPECT_FALSE(a.senddirect);
  EXPECT_EQ(a.smtpserver, "smtp.example.org");
  EXPECT_EQ(a.smtpport, 587);
  EXPECT_EQ(a.smtploginname, "smtpme");
  EXPECT_EQ(a.smtppassword, "other");
  EXPECT_TRUE(a.enablemailbot && a.enablefetch && a.nodownload && a.nodelete && a.enablefilters);
  EXPECT_EQ(a.rejectkb, 4194304);
  // The limit in bytes is rejectkb times 1024: 4194304 × 1024 = 4294967296, which lies past the
  // 32-bit range.
  EXPECT_EQ(a.RejectSizeLimit(), 4294967296LL);
  EXPECT_TRUE(a.rejectownemail && a.rejectinvalidrecipient);
  EXPECT_FALSE(a.rejectolddates || a.rejectillegalips);
  EXPECT_TRUE(a.enableredirect && a.nameredirect && a.redirectquarantined && a.redirectdelete);
  EXPECT_TRUE(a.away && a.rejectresponse);
  EXPECT_EQ(a.AwayText, "Away until Monday.\r\nRegards\r\n");
  EXPECT_EQ(a.RejectText, "No.\r\n");
  EXPECT_EQ(a.RedirectList, (std::vector<std::string>{"a@example.org", "b@example.org"}));
  // The redirect list is written to redirect.txt, one address per CR LF line.
  EXPECT_EQ(ReadAll(AccountFile("work", "redirect.txt")), "a@example.org\r\nb@example.org\r\n");
  // The account has no mailbots, so no mailbot.ini is written.
  EXPECT_FALSE(FileExists(AccountFile("work", "mailbot.ini")));
  // Saving also creates the account's four message folders.
  for (const char* folder : {"inbox", "quarantine", "trash", "queue"})
    EXPECT_TRUE(DirectoryExists(AccountFile("work", folder))) << folder;
}

TEST_F(AccountsTest, OptionsFileHasKeysInOrderAndOneLinePerKeyAfterTwoSaves) {
  auto engine = NewEngine();
  auto& a = engine->Accounts->Add("acct");
  a.name = "Home";
  a.password = "abc";
  a.Save();
  const std::string first = ReadAll(AccountFile("acct", "options.ini"));
  a.name = "Home 2";
  a.Save();
  // Keys come out in this fixed order with the password scrambled; the numbers and flags are what
  // an account made by Add() saves.
  const std::string expected =
      "[options]\r\nname=Home 2\r\nemail=\r\npopserver=\r\npopport=110\r\nloginname=\r\npassword=000F00270011\r\n"
      "enablefetch=1\r\naway=0\r\nrejectresponse=0\r\nenablefilters=1\r\nenablesend=1\r\nsenddirect=1\r\n"
      "smtpserver=\r\nsmtpport=25\r\nsmtploginname=\r\nsmtppassword=\r\nenableredirect=0\r\n"
      "redirectquarantined=0\r\nredirectdelete=0\r\nnameredirect=0\r\nnodownload=0\r\nenablemailbot=0\r\n"
      "nodelete=0\r\nrejectkb=0\r\nrejectownemail=0\r\nrejectinvalidrecipient=0\r\nrejectolddates=0\r\n"
      "rejectillegalips=0\r\n";
  EXPECT_EQ(ReadAll(AccountFile("acct", "options.ini")), expected);
  // The second save rewrites each key's line in place rather than adding another, so the file
  // differs only by the two bytes " 2" of the new name.
  EXPECT_EQ(first.size() + 2, expected.size());  // only the name changed
}

TEST_F(AccountsTest, SaveKeepsForeignLinesAndSections) {
  ForceDirectories(dir.Path() + "accounts/x");
  // A comment line, an unknown key and a second section, none of which belong to the account's own
  // settings.
  WriteAll(AccountFile("x", "options.ini"), "; hand-written\r\n[options]\r\nname=Old\r\ncustom=1\r\n[other]\r\nk=v\r\n");
  auto engine = NewEngine();
  auto& a = *engine->Accounts->Items(0);
  EXPECT_EQ(a.name, "Old");
  a.Save();
  const std::string text = ReadAll(AccountFile("x", "options.ini"));
  // The read key and the foreign lines stay where they were. Keys absent from the file are added
  // after the last existing line of [options], so the [other] section still ends the file
  // unchanged.
  EXPECT_EQ(text.rfind("; hand-written\r\n[options]\r\nname=Old\r\ncustom=1\r\nemail=\r\n", 0), 0u) << text;
  EXPECT_NE(text.find("rejectillegalips=1\r\n[other]\r\nk=v\r\n"), std::string::npos) << text;
}

TEST_F(AccountsTest, MissingKeysAndUnreadableNumbersTakeTheirDefaults) {
  ForceDirectories(dir.Path() + "accounts/empty");
  ForceDirectories(dir.Path() + "accounts/bad");
  WriteAll(AccountFile("empty", "options.ini"), "");
  // Section and key names are matched regardless of case; out-of-range, partly numeric and empty
  // numbers fall back to their defaults.
  WriteAll(AccountFile("bad", "options.ini"),
           "[OPTIONS]\r\npopport=70000\r\nsmtpport=x25\r\nrejectkb=12kb\r\nEnableFetch=7\r\nnodelete=yes\r\n"
           "rejectolddates=\r\n");
  // A third account folder with no options.ini at all.
  ForceDirectories(dir.Path() + "accounts/nofile");
  auto engine = NewEngine();
  ASSERT_EQ(engine->Accounts->Count(), 3);
  for (int i = 0; i < 3; ++i) {
    const auto& a = *engine->Accounts->Items(i);
    SCOPED_TRACE(a.AccountDir());
    EXPECT_EQ(a.popport, 110);
    EXPECT_EQ(a.smtpport, 25);
    EXPECT_EQ(a.rejectkb, 0);
    // With these keys absent, a read account has sending and filtering off, unlike the values an
    // account made by Add() saves in the options test.
    EXPECT_FALSE(a.enablesend || a.senddirect || a.enablefilters);
    EXPECT_FALSE(a.nodelete);  // "yes" is no digit: the default
    EXPECT_TRUE(a.rejectolddates && a.rejectillegalips);
    EXPECT_EQ(a.enablefetch, a.AccountDir() == "bad");  // any digit but 0 is true
    EXPECT_EQ(a.AwayText, kDefaultAwayText);
  }
  // Reading creates a missing options.ini, empty.
  EXPECT_EQ(ReadAll(AccountFile("nofile", "options.ini")), "");
}

TEST_F(AccountsTest, MailbotsRoundTripWithFilesAndMultiLineText) {
  {
    auto engine = NewEngine();
    auto& a = engine->Accounts->Add("bots");
    auto& info = a.AddMailbot("info");
    // A literal backslash followed by n in the text must come back as those two characters, not as
    // a line break.
    info.text = "Line one\r\nC:\\path\\n is not a break\r\n\r\nLast";
    info.files = {"/srv/a.pdf", "/srv/b.txt", "/srv/c d.zip"};
    a.AddMailbot("price list").text = "One line only.";
    a.AddMailbot("gone");
    // Index 2 drops "gone"; index 7 is out of range and changes nothing.
    a.DeleteMailbot(2);
    a.DeleteMailbot(7);
    a.Save();
  }
  // Line breaks become \n and backslashes are doubled, so each text stays on one text= line; each
  // file gets a file= line of its own.
  EXPECT_EQ(ReadAll(AccountFile("bots", "mailbot.ini")),
            "[info]\r\ntext=Line one\\nC:\\\\path\\\\n is not a break\\n\\nLast\r\n"
            "file=/srv/a.pdf\r\nfile=/srv/b.txt\r\nfile=/srv/c d.zip\r\n"
            "[price list]\r\ntext=One line only.\r\n");
  auto engine = NewEngine();
  auto& a = *engine->Accounts->Items(0);
  ASSERT_EQ(a.Mailbots.size(), 2u);
  EXPECT_EQ(a.Mailbots[0].name, "info");
  EXPECT_EQ(a.Mailbots[0].text, "Line one\r\nC:\\path\\n is not a break\r\n\r\nLast");
  EXPECT_EQ(a.Mailbots[0].files, (std::vector<std::string>{"/srv/a.pdf", "/srv/b.txt", "/srv/c d.zip"}));
  EXPECT_EQ(a.Mailbots[1].text, "One line only.");
  EXPECT_TRUE(a.Mailbots[1].files.empty());

  // No entries left: the file goes.
  a.Mailbots.clear();
  a.Save();
  EXPECT_FALSE(FileExists(AccountFile("bots", "mailbot.ini")));
}

TEST(MailbotFileTest, HandWrittenFileReadsLeniently) {
  // Text before the first section is dropped, key names ignore case, a later text= replaces an
  // earlier one, an unknown line is skipped, and the two malformed section lines still start
  // sections.
  const auto bots = ParseMailbotFile(
      "text=before any section\r\n[a]\r\nTEXT=first\r\nFile=/x\r\nnoise\r\ntext=second\r\n[b]]\r\n[c\r\n");
  ASSERT_EQ(bots.size(), 3u);
  EXPECT_EQ(bots[0].text, "second");
  EXPECT_EQ(bots[0].files, std::vector<std::string>{"/x"});
  EXPECT_EQ(bots[1].name, "b]");
  EXPECT_EQ(bots[2].name, "c");
}

TEST_F(AccountsTest, SeenRegisterFileKeepsWholeGroupsOnly) {
  ForceDirectories(dir.Path() + "accounts/s");
  // Ten bytes: two whole four-byte groups and two bytes left over.
  WriteAll(AccountFile("s", "msgcrc"), std::string("\x01\x00\x00\x00\xEF\xBE\xAD\xDE\x07\x08", 10));
  {
    auto engine = NewEngine();
    auto& a = *engine->Accounts->Items(0);
    // Each whole group becomes one key, lowest byte first; the two trailing bytes are dropped.
    EXPECT_EQ(a.SeenRegister.Keys(), (std::vector<std::uint32_t>{1u, 0xDEADBEEFu}));
    EXPECT_TRUE(a.IsSeen(0xDEADBEEFu));
    // Marking 1 again adds no second copy and 42 is appended, so the file written at the engine's
    // end holds three groups.
    a.MarkSeen(1u);
    a.MarkSeen(42u);
  }  // the engine writes the registers when it ends
  EXPECT_EQ(ReadAll(AccountFile("s", "msgcrc")),
            std::string("\x01\x00\x00\x00\xEF\xBE\xAD\xDE\x2A\x00\x00\x00", 12));
}

TEST_F(AccountsTest, ListOperations) {
  auto engine = NewEngine();
  auto& accounts = *engine->Accounts;
  auto& unnamed = accounts.Add("");
  // An account added with an empty directory name gets a generated 38-character name starting with
  // '{', and its folder is created.
  EXPECT_EQ(unnamed.AccountDir().size(), 38u);
  EXPECT_EQ(unnamed.AccountDir().front(), '{');
  EXPECT_TRUE(DirectoryExists(unnamed.AccountPath()));

  auto& b = accounts.Add("b");
  b.loginname = "User";
  b.name = "Bee";
  EXPECT_EQ(accounts.FindByLoginName("User"), &b);
  // Login-name lookup is case-sensitive and returns nullptr on a miss.
  EXPECT_EQ(accounts.FindByLoginName("user"), nullptr);
  EXPECT_EQ(accounts.FindByName("Bee"), &b);
  EXPECT_EQ(b.IndexOf(), 1);
  // Out-of-range indexes, negative ones included, give nullptr.
  EXPECT_EQ(accounts.Items(2), nullptr);
  EXPECT_EQ(accounts.Items(-1), nullptr);

  // SetAllBusy and StopAll reach every account; StopAll also raises the list's own flag.
  accounts.SetAllBusy(true);
  EXPECT_TRUE(unnamed.Busy && b.Busy);
  accounts.StopAll();
  EXPECT_TRUE(accounts.StopFlag && unnamed.StopFlag && b.StopFlag);

  // A message in the inbox does not keep Delete from removing the whole account folder.
  WriteAll(b.InboxPath() + "1.msg", "x");
  const std::string path = b.AccountPath();
  accounts.Delete(1);
  // An index past the end is ignored.
  accounts.Delete(5);
  EXPECT_FALSE(DirectoryExists(path));
  EXPECT_EQ(accounts.Count(), 1);

  const std::string unnamedDir = unnamed.AccountDir();
  accounts.Clear();  // frees the accounts: no reference to them after this
  EXPECT_EQ(accounts.Count(), 0);
  accounts.LoadAll();  // the unnamed account is still on disk, the deleted one not
  ASSERT_EQ(accounts.Count(), 1);
  EXPECT_EQ(accounts.Items(0)->AccountDir(), unnamedDir);
}

TEST_F(AccountsTest, LoadAllSkipsDotFoldersAndFilesInNameOrder) {
  // A dot folder and a plain file under accounts/ are not loaded as accounts; the rest load in
  // name order regardless of case.
  for (const char* d : {"zeta", "Alpha", ".hidden", "beta"}) ForceDirectories(dir.Path() + "accounts/" + d);
  WriteAll(dir.Path() + "accounts/stray.txt", "x");
  auto engine = NewEngine();
  std::vector<std::string> names;
  for (int i = 0; i < engine->Accounts->Count(); ++i) names.push_back(engine->Accounts->Items(i)->AccountDir());
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "zeta"}));
}

}  // namespace
}  // namespace pelmo
