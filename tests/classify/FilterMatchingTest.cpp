/*
 * Hand-built CR LF messages are fed to TTolvarFilterItem::MatchesMessage and ClassifyMessage to
 * pin down which lines each filter section reads and how it compares them. The same fixtures then
 * check the per-rule counters, the Received IP rules added after a Body match, and the fixed order
 * in which ClassifyMessage weighs its tests and its two rule lists. Section cases run through
 * CheckSection, which asks every rule twice: once with the raw string and once with a
 * TClassifyText built from it, so both overloads must agree. Tests that read dates set the clock
 * in SetUp and clear it in TearDown. The last test classifies on two threads while a third edits
 * the shared lists.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <initializer_list>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "classify/Classifier.h"
#include "classify/ClassifyText.h"
#include "classify/TolvarFilterItem.h"
#include "classify/TolvarFilters.h"
#include "platform/DateTime.h"
#include "platform/Files.h"
#include "support/TestSupport.h"

namespace pelmo {
namespace {

using test::TempDir;

// Lines joined by CR LF, the last one without a line end.
std::string Msg(std::initializer_list<std::string_view> lines) {
  std::string out;
  bool first = true;
  for (const auto l : lines) {
    // The separator goes before every element except the first. For example, Msg({"From: a", "",
    // "b"}) gives "From: a\r\n\r\nb", and the empty element becomes the blank line that ends the
    // header.
    if (!first) out += "\r\n";
    first = false;
    out += l;
  }
  return out;
}

// Builds an active rule whose description is always "rule". That is why a deciding rule shows up
// as "local:rule" or "global:rule" in verdict reasons. Reject is the default so that a match can
// be seen in the verdict.
TTolvarFilterItem Rule(TFilterSection section, std::string searchText,
                       TFilterAction action = TFilterAction::Reject) {
  TTolvarFilterItem r;
  r.Description = "rule";
  r.Action = action;
  r.Section = section;
  r.SearchText = std::move(searchText);
  r.Active = true;
  return r;
}

// One table row: a trace name, the rule's search text, the message it is tested against, and
// whether the rule should match.
struct MatchCase {
  const char* name;
  std::string searchText;
  std::string message;
  bool expected;
};

// Each case gets a fresh rule, so counters raised by earlier cases do not carry over. SCOPED_TRACE
// tags any failure with the case name.
void CheckSection(TFilterSection section, const std::vector<MatchCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TTolvarFilterItem rule = Rule(section, c.searchText);
    EXPECT_EQ(rule.MatchesMessage("Home", c.message), c.expected);
    // A message prepared once gives every rule the same answer.
    const TClassifyText prepared(c.message);
    // The prepared overload must give the same result as the string overload for every row.
    // Otherwise a message prepared once and shared across rules would classify differently.
    EXPECT_EQ(rule.MatchesMessage("Home", prepared), c.expected);
  }
}

// ---------------------------------------------------------------------------
// Sections

TEST(FilterMatching, None) {
  // A None-section rule matches whatever it is given, even an empty message with an empty search
  // text. Most other sections below treat an empty search text as no match.
  CheckSection(TFilterSection::None, {
                                        {"any message", "whatever", Msg({"From: a", "", "b"}), true},
                                        {"empty text, empty search", "", "", true},
                                    });
}

TEST(FilterMatching, From) {
  // From compares case-insensitively and accepts the header name in any case. A folded line is
  // joined to its header: a TAB continuation becomes one blank, and a blank continuation loses its
  // first blank. So "name\" <spam" matches both folds, while two blanks never do. Joining stops at
  // the first empty line. A message with no empty line is all header. The mbox "From " line
  // without a colon is not a From header.
  CheckSection(TFilterSection::From,
               {
                   {"address", "spam@example.com", Msg({"From: Spam <spam@example.com>", "", "x"}), true},
                   {"header name any case", "spam@EXAMPLE.com", Msg({"FROM: spam@example.com", "", "x"}), true},
                   {"the word from matches any From line", "from", Msg({"From: a@b", "", "x"}), true},
                   {"text on the folded second line", "spam@example.com",
                    Msg({"From: \"A long display name\"", "\t<spam@example.com>", "", "x"}), true},
                   {"a continuation joins with one blank", "name\" <spam",
                    Msg({"From: \"A long display name\"", "\t<spam@example.com>", "", "x"}), true},
                   {"a blank continuation loses its first blank", "name\" <spam",
                    Msg({"From: \"A long display name\"", " <spam@example.com>", "", "x"}), true},
                   {"two blanks are not one", "name\"  <spam",
                    Msg({"From: \"A long display name\"", " <spam@example.com>", "", "x"}), false},
                   {"an empty line ends the joining", "name b",
                    Msg({"From: name", "", " b"}), false},
                   {"only in To", "spam@example.com", Msg({"To: spam@example.com", "", "x"}), false},
                   {"From line in the body", "spam@example.com", Msg({"Subject: a", "", "From: spam@example.com"}),
                    false},
                   {"no empty line: all header", "spam@example.com", Msg({"Subject: a", "From: spam@example.com"}),
                    true},
                   {"mbox separator is not a From line", "spam", Msg({"From spam@example.com", "", "x"}), false},
                   {"empty search text", "", Msg({"From: a@b", "", "x"}), false},
               });
}

TEST(FilterMatching, ToAndCc) {
  // The line must start with the exact header name followed by its colon. So "Reply-To:" is no To
  // line and "Bcc:" is no Cc line, even though each contains the shorter name.
  CheckSection(TFilterSection::To, {
                                      {"address", "me@example.com", Msg({"To: me@example.com", "", "x"}), true},
                                      {"only in Cc", "me@example.com", Msg({"Cc: me@example.com", "", "x"}), false},
                                      {"Reply-To is no To line", "me@example.com",
                                       Msg({"Reply-To: me@example.com", "", "x"}), false},
                                  });
  CheckSection(TFilterSection::CC, {
                                      {"mixed case name", "me@example.com", Msg({"Cc: me@example.com", "", "x"}), true},
                                      {"only in To", "me@example.com", Msg({"To: me@example.com", "", "x"}), false},
                                      {"Bcc is no CC line", "me@example.com", Msg({"Bcc: me@example.com", "", "x"}),
                                       false},
                                  });
}

TEST(FilterMatching, ReplyTo) {
  // Only "Reply-To:" with its hyphen counts. A From line with the same address does not match.
  CheckSection(TFilterSection::ReplyTo,
               {
                   {"address", "x@spam.example", Msg({"Reply-To: x@spam.example", "", "b"}), true},
                   {"without the hyphen", "x@spam.example", Msg({"Reply To: x@spam.example", "", "b"}), false},
                   {"From line", "x@spam.example", Msg({"From: x@spam.example", "", "b"}), false},
               });
}

TEST(FilterMatching, Subject) {
  // Subject first searches the joined logical line. If that fails, it searches the first physical
  // line a second time, with every character that is neither a letter nor a blank removed. Removed
  // characters include dots, digits, the header colon and bytes above 127. So "Subject: buy"
  // becomes "Subject buy". The search text itself is never reduced, so "cheap.pills" cannot match
  // the reduced form. A word spread over the folded second line escapes the second search.
  CheckSection(TFilterSection::Subject,
               {
                   {"substring any case", "cheap PILLS", Msg({"Subject: Cheap pills here", "", "x"}), true},
                   {"dots between letters", "viagra", Msg({"Subject: V.i.a.g.r.a", "", "x"}), true},
                   {"digits between letters", "cheap", Msg({"Subject: c1h2e3a4p", "", "x"}), true},
                   {"blanks stay", "free money", Msg({"Subject: f-r-e-e m.o.n.e.y!", "", "x"}), true},
                   {"the colon goes too", "subject buy", Msg({"Subject: buy", "", "x"}), true},
                   {"accented letters go too", "free", Msg({"Subject: fr\xE9" "ee", "", "x"}), true},
                   {"the search text is not reduced", "cheap.pills", Msg({"Subject: cheap pills", "", "x"}), false},
                   {"folded line through the logical line", "hello world",
                    Msg({"Subject: hello", " world", "", "x"}), true},
                   {"second chance: only the first physical line", "money",
                    Msg({"Subject: f.r.e.e", " m.o.n.e.y", "", "x"}), false},
                   {"second chance on the first physical line", "free",
                    Msg({"Subject: f.r.e.e", " m.o.n.e.y", "", "x"}), true},
                   {"Subject line in the body", "viagra", Msg({"From: a", "", "Subject: v.i.a.g.r.a"}), false},
                   {"other header", "viagra", Msg({"X-Subject: viagra", "", "x"}), false},
               });
}

TEST(FilterMatching, Received) {
  // Received joins continuation lines, so a host on the TAB-folded "by" line is found. The name
  // must be followed by its colon, which leaves out Received-SPF.
  CheckSection(TFilterSection::Received,
               {
                   {"host", "spam.example", Msg({"Received: from mx.spam.example", "", "x"}), true},
                   {"on a continuation line", "spam.example",
                    Msg({"Received: from a (a [192.0.2.1])", "\tby mx.spam.example", "", "x"}), true},
                   {"Received-SPF is no Received line", "spam.example",
                    Msg({"Received-SPF: pass (spam.example)", "", "x"}), false},
               });
}

TEST(FilterMatching, HeaderPresent) {
  // HeaderPresent needs the search text, in any case, at the very start of a physical header line.
  // Continuation lines are neither joined nor trimmed, so " X-Spam: y" starts with a blank and
  // fails. An empty search text never matches.
  CheckSection(TFilterSection::HeaderPresent,
               {
                   {"line start", "x-spam-flag", Msg({"From: a", "X-Spam-Flag: YES", "", "x"}), true},
                   {"prefix of a name", "X-Spam", Msg({"X-Spam-Flag: YES", "", "x"}), true},
                   {"not at the start", "Flag", Msg({"X-Spam-Flag: YES", "", "x"}), false},
                   {"continuation lines are taken as they are", "X-Spam",
                    Msg({"Subject: a", " X-Spam: y", "", "x"}), false},
                   {"no joining", "Subject: a X",
                    Msg({"Subject: a", " X", "", "x"}), false},
                   {"body line", "X-Spam", Msg({"From: a", "", "X-Spam: y"}), false},
                   {"empty search text", "", Msg({"From: a", "", "x"}), false},
               });
}

TEST(FilterMatching, AnyHeader) {
  // AnyHeader searches every header line, including its name and colon. It tries the joined
  // logical line and also each folded physical line on its own.
  CheckSection(TFilterSection::AnyHeader,
               {
                   {"any header", "BulkMailer", Msg({"From: a", "X-Mailer: bulkmailer 2", "", "x"}), true},
                   {"header name included", "x-mailer:", Msg({"X-Mailer: y", "", "x"}), true},
                   {"across the fold", "bulk mailer", Msg({"X-Mailer: bulk", "\tmailer", "", "x"}), true},
                   // Each folded line is also a logical line of its own,
                   // starting with its TAB where the joined line has a blank.
                   {"a TAB-folded line's own start", "\tmailer 2", Msg({"X-Mailer: bulk", "\tmailer", " 2", "", "x"}),
                    true},
                   {"a blank-folded line has no TAB", "\tmailer", Msg({"X-Mailer: bulk", " mailer", "", "x"}), false},
                   {"body only", "bulkmailer", Msg({"From: a", "", "bulkmailer"}), false},
               });
}

TEST(FilterMatching, Body) {
  // Body searches each line after the first empty line on its own, so text never matches across a
  // line end. It first searches the raw text. If that fails, it strips tags over the whole
  // message, including tags that span lines, and searches again. A '>' seen before any tag opens
  // stops that stripping.
  CheckSection(
      TFilterSection::Body,
      {
          {"body text any case", "BUY NOW", Msg({"From: a", "", "Please buy now!"}), true},
          {"on a later body line", "buy now", Msg({"From: a", "", "hello", "", "buy now"}), true},
          {"only in the header", "buy now", Msg({"Subject: buy now", "", "hello"}), false},
          {"no empty line: no body", "buy now", Msg({"Subject: x", "buy now"}), false},
          {"header ended by an empty line, no body", "buy now", Msg({"Subject: buy now", "", ""}), false},
          {"not across a line end", "buy now", Msg({"From: a", "", "buy", "now"}), false},
          {"text inside a tag, first search", "spam.example",
           Msg({"From: a", "", "<a href=\"http://spam.example/\">click</a>"}), true},
          {"word split by a bold tag", "viagra", Msg({"From: a", "", "<p>Vi<b>ag</b>ra</p>"}), true},
          {"a tag over two lines", "hello there", Msg({"From: a", "", "hello <span", "class=x>there"}), true},
          {"a stray > before the first tag stops the removal", "viagra",
           Msg({"From: a", "", "1 > 0", "vi<b>agra"}), false},
          // The removal runs over the whole text and the body is then taken
          // from the same line number: a tag spanning header lines moves the
          // body out of reach.
          {"tag over header lines shifts the body", "secret",
           Msg({"X-A: <a", "X-B: b>", "", "se<b>cret"}), false},
          {"tag inside a header line does not", "secret",
           Msg({"From: A <a@b>", "", "se<b>cret"}), true},
          {"empty search text", "", Msg({"From: a", "", "x"}), false},
      });
}

TEST(FilterMatching, Attachment) {
  // Builds a multipart message whose part has "Content-Disposition: attachment;" followed by the
  // given line. This lets each case vary only the line where the filename is looked for.
  const auto att = [](const char* next) {
    return Msg({"From: a", "Content-Type: multipart/mixed; boundary=b", "", "--b",
                "Content-Disposition: attachment;", next, "", "AAAA", "--b--"});
  };
  // Only the line right after a disposition line that starts with "Content-Disposition:
  // attachment" is read, and it must hold "filename=" in any case. The wildcard pattern (* and ?)
  // is compared case-sensitively. For a quoted name it is matched against the quoted text. For an
  // unquoted name it is matched against the whole line, so only a leading * can reach the name. A
  // lone CR also ends a line, and a header without a body still counts.
  CheckSection(TFilterSection::Attachment,
               {
                   {"quoted name, wildcard", "*.exe", att("\tfilename=\"setup.exe\""), true},
                   {"quoted name, exact", "setup.exe", att("\tfilename=\"setup.exe\"; size=3"), true},
                   {"capitals do not match", "*.exe", att("\tfilename=\"SETUP.EXE\""), false},
                   {"unquoted name, exact pattern sees the whole line", "setup.exe", att("\tfilename=setup.exe"),
                    false},
                   {"unquoted name, pattern starting with *", "*.exe", att("\tfilename=setup.exe"), true},
                   {"? for one character", "setu?.exe", att("  FILENAME=\"setup.exe\""), true},
                   {"no filename= on the next line", "*.exe", att("\tname=\"setup.exe\""), false},
                   {"name on the disposition line", "*.exe",
                    Msg({"From: a", "", "Content-Disposition: attachment; filename=\"setup.exe\"", "x"}), false},
                   {"name two lines down", "*.exe",
                    Msg({"From: a", "", "Content-Disposition: attachment;", "\tsize=3;",
                         "\tfilename=\"setup.exe\""}),
                    false},
                   {"inline part", "*.exe",
                    Msg({"From: a", "", "Content-Disposition: inline;", "\tfilename=\"setup.exe\""}), false},
                   {"disposition line is last", "*", Msg({"From: a", "", "Content-Disposition: attachment;"}), false},
                   {"empty search text, empty quoted name", "", att("\tfilename=\"\""), false},
                   {"in a header without a body", "*.exe",
                    Msg({"content-disposition: ATTACHMENT;", "\tfilename=\"setup.exe\""}), true},
                   {"disposition inside a line", "*.exe",
                    Msg({"From: a", "", "X-Content-Disposition: attachment;", "\tfilename=\"setup.exe\""}), false},
                   {"lone CR line ends", "*.exe",
                    "From: a\r\rContent-Disposition: attachment;\r\tfilename=\"setup.exe\"\r", true},
                   {"the next line is empty", "*", Msg({"From: a", "", "Content-Disposition: attachment;", "",
                                                       "filename=\"setup.exe\""}), false},
               });
}

TEST(FilterMatching, ReceivedIp) {
  // Only search texts made of address-pattern characters take part. "spam" and the empty text
  // never match, while "*" matches any address. From each joined Received line only the first
  // bracketed address is compared, and that line need not be a "from" line. Later Received lines
  // are each checked, while Received-SPF and body lines are not.
  CheckSection(TFilterSection::ReceivedIp,
               {
                   {"pattern", "10.1.*", Msg({"Received: from a (a [10.1.200.3])", "", "x"}), true},
                   {"full address", "10.1.200.3", Msg({"Received: from a (a [10.1.200.3])", "", "x"}), true},
                   {"other network", "10.2.*", Msg({"Received: from a (a [10.1.200.3])", "", "x"}), false},
                   {"on a continuation line", "10.1.*",
                    Msg({"Received: from mail.example.org (helo)", "\tby mx with ESMTP [10.1.200.3];", "", "x"}), true},
                   {"only the first address of the joined line", "10.1.*",
                    Msg({"Received: from a ([192.0.2.1])", "\tby b ([10.1.2.3])", "", "x"}), false},
                   {"any Received line, not only from", "10.1.*", Msg({"Received: by a ([10.1.2.3])", "", "x"}),
                    true},
                   {"a later Received line", "10.1.*",
                    Msg({"Received: from a ([192.0.2.1])", "Received: from b ([10.1.2.3])", "", "x"}), true},
                   {"Received-SPF", "10.1.*", Msg({"Received-SPF: pass (a [10.1.2.3])", "", "x"}), false},
                   {"in the body", "10.1.*", Msg({"From: a", "", "Received: from a ([10.1.2.3])"}), false},
                   {"not a pattern", "spam", Msg({"Received: from a ([10.1.2.3])", "", "x"}), false},
                   {"empty search text is no pattern", "", Msg({"Received: from a ([10.1.2.3])", "", "x"}), false},
                   {"* is every address", "*", Msg({"Received: from a ([10.1.2.3])", "", "x"}), true},
               });
}

// ---------------------------------------------------------------------------
// Counters and rules added by a match

class FixedClock : public ::testing::Test {
 protected:
  // A fixed clock makes LastUsed a known string. TearDown resets the clock with an empty function
  // so later tests get the real clock back.
  void SetUp() override { SetClockForTesting([] { return EncodeDateTime(2024, 3, 5, 9, 30, 0); }); }
  void TearDown() override { SetClockForTesting({}); }
};

using FilterCounters = FixedClock;

TEST_F(FilterCounters, MatchRaisesCountAndSetsTheDate) {
  // A miss leaves Count at zero and LastUsed empty. Each match adds one to Count and sets LastUsed
  // to the fixed clock's day.
  TTolvarFilterItem rule = Rule(TFilterSection::Subject, "offer");
  EXPECT_FALSE(rule.MatchesMessage("Home", Msg({"Subject: hello", "", "x"})));
  EXPECT_EQ(rule.Count.load(), 0);
  EXPECT_EQ(rule.LastUsed(), "");
  EXPECT_TRUE(rule.MatchesMessage("Home", Msg({"Subject: an offer", "", "x"})));
  EXPECT_TRUE(rule.MatchesMessage("Home", Msg({"Subject: an offer", "", "x"})));
  EXPECT_EQ(rule.Count.load(), 2);
  EXPECT_EQ(rule.LastUsed(), "05 Mar 2024");
}

// Gives each test a global list on a file in a fresh temporary directory. Log lines are gathered
// in log_ so tests can check what an automatic addition reports.
class AutoAdd : public FixedClock {
 protected:
  TempDir dir_;
  // Tests in this file pass true for a global list and false for an account list.
  TTolvarFilters global_{dir_.Path() + "global.fil", true};
  std::vector<std::string> log_;
  TLogWriter writer_ = [this](const std::string& line) { log_.push_back(line); };

  // The description is set equal to the search text, which ReceivedIpRules checks for every
  // Received IP rule. Append hands back the stored rule, and matching is called on that stored
  // rule.
  TFilterItemPtr AddRule(TFilterSection section, const std::string& text) {
    TTolvarFilterItem r = Rule(section, text);
    r.Description = text;
    return global_.Append(r);
  }
  // Returns the search texts of the Received IP rules in list order. It also checks that each is
  // an active Reject rule whose description is its address, which is the shape the automatic
  // addition gives.
  std::vector<std::string> ReceivedIpRules() const {
    std::vector<std::string> out;
    for (const auto& r : global_.Rules())
      if (r->Section == TFilterSection::ReceivedIp) {
        EXPECT_EQ(r->Action, TFilterAction::Reject);
        EXPECT_TRUE(r->Active);
        EXPECT_EQ(r->Description, r->SearchText);
        out.push_back(r->SearchText);
      }
    return out;
  }
};

const std::string kSpam = Msg({"Received: from a (a [1.2.3.4])", "Received: from b (b [5.6.7.8])",
                               "Received: from c (c", "\t[9.9.9.9])", "Received: by d ([7.7.7.7])", "Subject: hi", "",
                               "buy cheap pills"});

TEST_F(AutoAdd, BodyMatchAddsEachReceivedAddressOnce) {
  global_.SetOptions({.AutoAddReceived = true});
  auto body = AddRule(TFilterSection::Body, "cheap pills");
  AddRule(TFilterSection::ReceivedIp, "5.6.7.8");

  ASSERT_TRUE(body->MatchesMessage("Home", kSpam, writer_));
  // Only "Received: from " lines with the address on their first line count.
  EXPECT_EQ(ReceivedIpRules(), (std::vector<std::string>{"5.6.7.8", "1.2.3.4"}));
  EXPECT_EQ(log_, std::vector<std::string>{"Home\tAddFilter - (1.2.3.4) "});
  EXPECT_FALSE(FileExists(global_.FileName()));

  ASSERT_TRUE(body->MatchesMessage("Home", kSpam, writer_));
  EXPECT_EQ(global_.Count(), 3);
  EXPECT_EQ(log_.size(), 1u);
}

TEST_F(AutoAdd, NothingAddedWhenOffOrForOtherSections) {
  // The first match runs while AutoAddReceived is still off, so it adds nothing. After the option
  // is on, a Subject match still adds no Received IP rule.
  auto body = AddRule(TFilterSection::Body, "cheap pills");
  ASSERT_TRUE(body->MatchesMessage("Home", kSpam, writer_));
  global_.SetOptions({.AutoAddReceived = true});
  auto subject = AddRule(TFilterSection::Subject, "hi");
  ASSERT_TRUE(subject->MatchesMessage("Home", kSpam, writer_));
  EXPECT_TRUE(ReceivedIpRules().empty());
  EXPECT_TRUE(log_.empty());
}

TEST_F(AutoAdd, AddressesComeFromTheTextTheMatchSaw) {
  global_.SetOptions({.AutoAddReceived = true});
  // The address is only readable once the markup is gone.
  const std::string text = Msg({"Received: from a [<x>1.2.3.4]", "", "vi<b>agra</b>", "cheap"});
  ASSERT_TRUE(AddRule(TFilterSection::Body, "cheap")->MatchesMessage("Home", text, writer_));
  EXPECT_TRUE(ReceivedIpRules().empty());
  ASSERT_TRUE(AddRule(TFilterSection::Body, "viagra")->MatchesMessage("Home", text, writer_));
  EXPECT_EQ(ReceivedIpRules(), std::vector<std::string>{"1.2.3.4"});
}

// ---------------------------------------------------------------------------
// ClassifyMessage: the order of tests and rule passes

struct RuleSpec {
  bool global;
  TFilterAction action;
  TFilterSection section;
  const char* searchText;
  const char* description;
  bool active = true;
};

// Verdict 1 accepts, -1 rejects and 0 leaves the message undecided. The trailing flags are
// positional in the table below. A sizeLimit of 0 rejects nothing in these cases.
struct ClassifyCase {
  const char* name;
  std::vector<RuleSpec> rules;
  int verdict;
  std::string reason;
  bool bodyOnly = false;
  bool enableFilters = true;
  bool stop = false;
  bool rejectOldDates = false;
  std::int64_t sizeLimit = 0;
};

constexpr auto Acc = TFilterAction::Accept;
constexpr auto Rej = TFilterAction::Reject;

TEST(ClassifyMessage, DecidesInTheFixedOrder) {
  // A message without a Date (so old by the date test) that every rule
  // below matches.
  const std::string text = Msg({"From: friend@example.com", "To: me@example.com", "Subject: cheap offer", "",
                                "buy now"});
  const TFilterSection Subj = TFilterSection::Subject, Body = TFilterSection::Body, From = TFilterSection::From,
                      None = TFilterSection::None;
  // The order shown: the stop flag leaves the message at 0 even with filters off. Filters off
  // accepts with an empty reason. The size limit comes before any rule. Then come account accepts,
  // global accepts, account rejects and global rejects, each taking the first active match in list
  // order. The old-date test applies only if no rule decided. Body-only runs just Body rules and
  // skips the tests that follow them.
  const std::vector<ClassifyCase> cases = {
      {"no rules", {}, 0, ""},
      {"account accept", {{false, Acc, From, "friend", "acc"}}, 1, "local:acc"},
      {"global accept", {{true, Acc, From, "friend", "gacc"}}, 1, "global:gacc"},
      {"account accept before global accept", {{true, Acc, From, "friend", "gacc"}, {false, Acc, Subj, "offer", "acc"}},
       1, "local:acc"},
      {"global accept beats account reject", {{false, Rej, Subj, "cheap", "arej"}, {true, Acc, From, "friend", "gacc"}},
       1, "global:gacc"},
      {"account reject before global reject", {{true, Rej, Subj, "cheap", "grej"}, {false, Rej, Body, "buy", "arej"}},
       -1, "local:arej"},
      {"global reject", {{true, Rej, Subj, "cheap", "grej"}}, -1, "global:grej"},
      {"first matching rule in list order",
       {{false, Rej, Subj, "nothing", "r0"}, {false, Rej, Body, "buy", "r1"}, {false, Rej, Subj, "cheap", "r2"}}, -1,
       "local:r1"},
      {"inactive rules are skipped",
       {{false, Acc, From, "friend", "off", false}, {false, Rej, Subj, "cheap", "arej"}}, -1, "local:arej"},
      {"None action never applies", {{false, TFilterAction::None, None, "", "none"}}, 0, ""},
      {"None section rejects everything undecided", {{true, Rej, None, "", "all"}}, -1, "global:all"},
      {"None section reject loses to an accept", {{true, Rej, None, "", "all"}, {true, Acc, Body, "now", "a"}}, 1,
       "global:a"},
      {"filters off", {{false, Rej, None, "", "all"}}, 1, "", false, false},
      {"stop flag", {{false, Acc, None, "", "all"}}, 0, "", false, true, true},
      {"stop flag before filters off", {}, 0, "", false, false, true},
      {"old date after the rules", {{false, Acc, Subj, "cheap", "a"}}, 1, "local:a", false, true, false, true},
      {"old date when no rule decides", {}, -1, "Old_date", false, true, false, true},
      {"size before the rules", {{false, Acc, From, "friend", "a"}}, -1, "Msg_Too_Big", false, true, false, false, 10},
      {"body-only: subject rule not applied", {{false, Rej, Subj, "cheap", "s"}, {true, Acc, From, "friend", "f"}}, 0,
       "", true},
      {"body-only: body rule applies", {{false, Rej, Subj, "cheap", "s"}, {true, Rej, Body, "buy", "b"}}, -1,
       "global:b", true},
      {"body-only: None section not applied", {{true, Rej, None, "", "all"}}, 0, "", true},
      {"body-only: no tests after the rules", {}, 0, "", true, true, false, true},
      {"body-only: tests before the rules", {{false, Acc, Body, "buy", "a"}}, -1, "Msg_Too_Big", true, true, false,
       false, 10},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case builds fresh lists on the same two file names, so rules from one case never reach
    // the next.
    TTolvarFilters local(dir.Path() + "filters", false);
    TTolvarFilters global(dir.Path() + "global.fil", true);
    for (const auto& r : c.rules) {
      TTolvarFilterItem item = Rule(r.section, r.searchText, r.action);
      item.Description = r.description;
      item.Active = r.active;
      (r.global ? global : local).Append(item);
    }
    // The account holds only a pointer to this flag, so the flag must outlive the ClassifyMessage
    // call.
    std::atomic<bool> stop{c.stop};
    TClassifyAccount account;
    account.Name = "Home";
    account.Email = "me@example.com";
    account.StopFlag = &stop;
    account.EnableFilters = c.enableFilters;
    account.RejectOldDates = c.rejectOldDates;
    account.RejectSizeLimit = c.sizeLimit;
    account.AccountFilters = &local;
    account.GlobalFilters = &global;
    // The message length is the size checked against the limit. The text is longer than 10, so a
    // limit of 10 rejects it.
    const TVerdict v = ClassifyMessage(account, text, static_cast<std::int64_t>(text.size()), c.bodyOnly);
    EXPECT_EQ(v.Verdict, c.verdict);
    EXPECT_EQ(v.Reason, c.reason);
  }
}

TEST(ClassifyMessage, OnlyTheDecidingRuleIsCounted) {
  TempDir dir;
  TTolvarFilters local(dir.Path() + "filters", false);
  TTolvarFilters global(dir.Path() + "global.fil", true);
  // All three rules match "buy now". The global accept decides because accepts come before rejects
  // and the first match in list order wins. Only that rule's Count rises. The later accept and the
  // account reject are never counted.
  auto accountReject = local.Append(Rule(TFilterSection::Body, "buy"));
  auto globalAccept = global.Append(Rule(TFilterSection::Body, "now", TFilterAction::Accept));
  auto globalAccept2 = global.Append(Rule(TFilterSection::Body, "buy", TFilterAction::Accept));
  TClassifyAccount account;
  account.AccountFilters = &local;
  account.GlobalFilters = &global;
  const std::string text = Msg({"From: a", "", "buy now"});
  EXPECT_EQ(ClassifyMessage(account, text, 10, false).Verdict, 1);
  EXPECT_EQ(globalAccept->Count.load(), 1);
  EXPECT_EQ(globalAccept2->Count.load(), 0);
  EXPECT_EQ(accountReject->Count.load(), 0);
}

// Two fetch threads classify (sharing the lists' compiled forms) while the
// editor on the main thread replaces, adds, purges and restores rules and
// recounts them; run under the thread sanitizer this shows any access the
// lists do not guard.
TEST(ClassifyMessage, RunsWhileTheListsAreEdited) {
  // The same two lists are shared by the classifying threads and the editor, with auto-add on. So
  // the classifiers also append Received IP rules to the global list while it is being edited.
  TempDir dir;
  TTolvarFilters local(dir.Path() + "filters", false);
  TTolvarFilters global(dir.Path() + "global.fil", true);
  global.SetOptions({.AutoAddReceived = true});
  local.Append(Rule(TFilterSection::Subject, "cheap"));
  global.Append(Rule(TFilterSection::Body, "pills"));
  global.Append(Rule(TFilterSection::From, "friend", TFilterAction::Accept));
  // A one-line activity log that RecountFromLog rereads on every editor round.
  test::WriteAll(dir.Path() + "log", "01 Jan 2024 10:00:00\tHome\tRejected - (local:rule) \r\n");
  TClassifyAccount account;
  account.Name = "Home";
  account.AccountFilters = &local;
  account.GlobalFilters = &global;
  std::vector<std::string> log;
  account.Log = [&log](const std::string& line) { log.push_back(line); };

  std::atomic<bool> done{false};
  std::thread editor([&] {
    for (int i = 0; !done; ++i) {
      // Rule 0 flips between "cheap" and "other", so the local reject may or may not match. The
      // global Body "pills" reject always matches. Either way the verdict is -1, with a reason
      // from either list.
      TTolvarFilterItem r = Rule(TFilterSection::Subject, i % 2 ? "cheap" : "other");
      local.UpdateRule(0, r);
      global.Snapshot();
      global.Add();
      global.MarkForDeletion(global.Count() - 1);
      global.PurgeMarked();
      // Restore returns the list to the snapshot taken in the same round. Doing it only every
      // sixteenth round lets auto-added rules build up in between.
      if (i % 16 == 0) global.Restore();
      local.RecountFromLog(dir.Path() + "log");
      (void)global.ExportText(3);
    }
  });
  auto classifyAll = [](const TClassifyAccount& account) {
    for (int i = 0; i < 300; ++i) {
      // Addresses cycle through 200 values over 300 messages, so auto-add meets both new and
      // repeated addresses.
      const std::string text = Msg({"Received: from h (h [1.2.3." + std::to_string(i % 200 + 1) + "])",
                                    "Subject: cheap", "", "pills"});
      const TVerdict v = ClassifyMessage(account, text, static_cast<std::int64_t>(text.size()), false);
      EXPECT_EQ(v.Verdict, -1);
      EXPECT_TRUE(v.Reason == "local:rule" || v.Reason == "global:rule") << v.Reason;
    }
  };
  // The second thread gets its own log vector. This keeps the two classifiers from writing into
  // one unguarded vector.
  TClassifyAccount other = account;
  std::vector<std::string> otherLog;
  other.Log = [&otherLog](const std::string& line) { otherLog.push_back(line); };
  std::thread second([&] { classifyAll(other); });
  classifyAll(account);
  second.join();
  // done is set only after both classifiers finish, so the editor keeps editing for the whole run.
  done = true;
  editor.join();
  // After all edits, restores and auto-adds, every rule left in the global list must still point
  // back to it.
  for (const auto& r : global.Rules()) EXPECT_EQ(r->Owner, &global);
}

}  // namespace
}  // namespace pelmo
