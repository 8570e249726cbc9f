// The one-pass matching of a compiled rule list against the rule-by-rule
// test it replaces: every rule's answer, and whole classifications (verdict,
// reason, counters, auto-added rules), over the sample messages and texts
// made for the corners of the matching.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "classify/Classifier.h"
#include "classify/ClassifyText.h"
#include "classify/RuleMatcher.h"
#include "classify/TolvarFilters.h"
#include "platform/DateTime.h"
#include "support/TestSupport.h"

namespace pelmo {
namespace {

using test::TempDir;

struct TNamedText {
  std::string name;
  std::string text;
};

std::vector<TNamedText> Corpus() {
  std::vector<TNamedText> texts = {
      {"folded headers",
       "From: \"A long display name\"\r\n\t<spam@example.com>\r\nSubject: hello\r\n world\r\nTo: me@example.com\r\n\r\n"
       "body ab\r\n"},
      {"TAB folds", "X-Mailer: bulk\r\n\tmailer\r\n 2\r\nCC: first\r\n\tmore\r\n\r\nx\r\n"},
      {"first line folded", " folded first\r\n\tmore ab\r\nSubject: x\r\n\r\nb\r\n"},
      {"subject with dots", "Subject: V.i.a.g.r.a f-r-e-e b1a2b\r\nFrom: a\r\n\r\nnothing\r\n"},
      {"needle across removed tags", "From: a\r\n\r\n<p>Vi<b>ag</b>ra</p> se<i>cr</i>et a<x>b<y>c\r\n"},
      {"markup in the header pulls the body start", "X-A: <a\r\nX-B: b>\r\n\r\nse<b>cret\r\nvi<b>agra\r\n"},
      {"tag over body lines", "From: a\r\n\r\nhello <span\r\nclass=x>there\r\nfoo\r<x>\nbar\r\n"},
      {"stray > before the first tag", "From: a\r\n\r\n1 > 0 vi<b>agra\r\n"},
      {"CR line ends", "From: ab\rSubject: abc\r\rbody a<x>bc\rvi<b>agra\r"},
      {"LF line ends", "From: x\nTo: me@example.com\n\thello\n\nhello ab\nse<b>cret\n"},
      {"Windows-1252 letters", "Subject: caf\xE9 \xC9t\xE9\r\n\r\nna\xEFve R\xC9SUM\xC9 \xFF\x9F\r\n"},
      {"overlapping patterns", "Subject: xabcx\r\nReply-To: bab\r\n\r\nzabcz bab\r\n"},
      {"Received lines", "Received: from a (a [1.2.3.4])\r\nReceived: from b ([<x>5.6.7.8])\r\n\tby c\r\n"
       "Subject: hi\r\n\r\ncheap vi<b>agra\r\nContent-Disposition: attachment;\r\n\tfilename=\"setup.exe\"\r\n"},
      {"no body", "Subject: abc\r\nFrom: spam@example.com"},
      {"empty body", "Subject: abc\r\n\r\n"},
      {"empty text", ""},
      {"header lines in the body", "X: y\r\n\r\nFrom: spam@example.com\r\nSubject: viagra\r\n"},
      {"long runs", "Subject: " + std::string(310, 'Q') + "\r\n\r\n" + std::string(310, 'q') + "\r\n"},
  };
  for (const auto& entry : std::filesystem::directory_iterator(PELMO_TEST_DATA))
    if (entry.path().extension() == ".msg")
      texts.push_back({entry.path().filename().string(), test::ReadAll(entry.path().string())});
  return texts;
}

// Search texts for every section: nested and overlapping ones, accented
// letters in either case, line breaks, empty, and some that only the markup
// removal or the folding makes.
const std::vector<std::string> kNeedles = {
    "ab", "b", "abc", "bab", "a", "viagra", "secret", "cret", "agra", "v i a g r a", "free", "hello world", "world",
    "spam@example.com", "\tmailer", "\tmailer 2", "bulk mailer", "mailer 2", "first more", " folded", "CAF\xC9",
    "\xE9T\xC9", "r\xE9sum\xE9", "NA\xCFVE", "\xFF", "", "a\r\nb", "ab\r", "\n", "hello there", "foo\r\nbar",
    "subject abc", "subject x", "me@example.com", "X-", "x-b: b", "b>", "<b>", "from", "from: ab", "1.2.3.4",
    "5.6.7.*", "*.exe", "*", "setup.exe", "filename", "received: from b", "reply-to: bab", "there",
    "a long display name\" <spam", "display name\"  <spam", "abcabcabcabcabcabcabcabcabcabc", std::string(300, 'q')};

TTolvarFilterItem MakeRule(TFilterSection section, const std::string& searchText, TFilterAction action, bool active,
                           std::string description) {
  TTolvarFilterItem r;
  r.Description = std::move(description);
  r.Action = action;
  r.Section = section;
  r.SearchText = searchText;
  r.Active = active;
  return r;
}

TEST(RuleMatcher, EveryRuleAnswersAsItsOwnTest) {
  TempDir dir;
  TTolvarFilters list(dir.Path() + "filters", false);
  for (int s = 0; s < static_cast<int>(kFilterSectionNames.size()); ++s)
    for (const auto& needle : kNeedles)
      list.Append(MakeRule(static_cast<TFilterSection>(s), needle, TFilterAction::Reject, true, needle));
  const auto compiled = list.Compiled();
  const auto& rules = compiled->Rules();
  for (const auto& [name, text] : Corpus()) {
    SCOPED_TRACE(name);
    const TClassifyText prepared(text);
    // Forward and backward: the body's second search is made on the first
    // question the plain body cannot answer, whichever that is.
    TRuleMatcher forward(*compiled, prepared), backward(*compiled, prepared);
    for (size_t i = 0; i < rules.size(); ++i) {
      const bool expected = rules[i].Item->Test(prepared);
      EXPECT_EQ(forward.Matches(i), expected) << FilterSectionName(rules[i].Section) << " [" << rules[i].SearchText
                                              << "]";
      EXPECT_EQ(backward.Matches(rules.size() - 1 - i), rules[rules.size() - 1 - i].Item->Test(prepared));
    }
  }
}

// A long body is scanned as four parts side by side, each part after the
// first starting early by the longest pattern's length less one: a text
// placed anywhere around the seams is found.
TEST(RuleMatcher, LongBodiesAreScannedInParts) {
  TempDir dir;
  TTolvarFilters list(dir.Path() + "filters", false);
  const std::vector<std::string> needles = {"ab", "needle", "a forty byte long text to look for here"};
  for (const auto& needle : needles)
    list.Append(MakeRule(TFilterSection::Body, needle, TFilterAction::Reject, true, needle));
  const auto compiled = list.Compiled();
  const std::string header = "From: a\r\n\r\n";
  std::string filler;
  while (filler.size() < 20000) filler += "xyz qrs\r\n";
  const size_t share = filler.size() / 4;
  for (size_t n = 0; n < needles.size(); ++n) {
    for (size_t seam = share; seam < 4 * share; seam += share) {
      for (size_t at = seam - 45; at <= seam + 45; ++at) {
        SCOPED_TRACE(needles[n] + " at " + std::to_string(at));
        const std::string text = header + filler.substr(0, at) + needles[n] + filler.substr(at);
        const TClassifyText prepared(text);
        TRuleMatcher matcher(*compiled, prepared);
        for (size_t i = 0; i < needles.size(); ++i) EXPECT_EQ(matcher.Matches(i), i == n);
      }
    }
  }
}

// Whole classifications of random lists drawn from the needles: the same
// verdicts and reasons, and afterwards the same counters, dates and
// auto-added Received IP rules in both pairs of lists.
TEST(RuleMatcher, ClassifiesAsTheRuleByRuleReference) {
  SetClockForTesting([] { return EncodeDateTime(2024, 3, 5, 9, 30, 0); });
  TempDir dir;
  // An account with its two lists; the global one adds address rules.
  struct TAccountLists {
    explicit TAccountLists(const std::string& base)
        : local(base + ".fil", false), global(base + "-global.fil", true) {
      global.SetOptions({.AutoAddReceived = true});
      account.Name = "Home";
      account.AccountFilters = &local;
      account.GlobalFilters = &global;
      account.Log = [this](const std::string& line) { log.push_back(line); };
    }
    TTolvarFilters local, global;
    TClassifyAccount account;
    std::vector<std::string> log;
  };
  const auto corpus = Corpus();
  std::mt19937 rng(11);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto compiled = std::make_unique<TAccountLists>(dir.Path() + "c");
    auto reference = std::make_unique<TAccountLists>(dir.Path() + "r");
    const int count = 1 + static_cast<int>(rng() % 24);
    for (int k = 0; k < count; ++k) {
      const auto section = static_cast<TFilterSection>(rng() % kFilterSectionNames.size());
      const auto action = static_cast<TFilterAction>(rng() % 3);
      const bool active = rng() % 6 != 0, global = rng() % 2 != 0;
      // Rules that always match (section None) would decide everything.
      if (section == TFilterSection::None && rng() % 4 != 0) continue;
      const auto rule = MakeRule(section, kNeedles[rng() % kNeedles.size()], action, active, "r" + std::to_string(k));
      (global ? compiled->global : compiled->local).Append(rule);
      (global ? reference->global : reference->local).Append(rule);
    }
    for (const auto& [name, text] : corpus) {
      for (const bool bodyOnly : {false, true}) {
        SCOPED_TRACE(name + (bodyOnly ? " (body only)" : ""));
        const auto size = static_cast<std::int64_t>(text.size());
        const TVerdict got = ClassifyMessage(compiled->account, text, size, bodyOnly);
        const TVerdict want = ClassifyMessageReference(reference->account, text, size, bodyOnly);
        EXPECT_EQ(got.Verdict, want.Verdict);
        EXPECT_EQ(got.Reason, want.Reason);
      }
    }
    for (auto [c, r] : {std::pair{&compiled->local, &reference->local}, {&compiled->global, &reference->global}}) {
      ASSERT_EQ(c->Count(), r->Count());
      for (int i = 0; i < c->Count(); ++i) {
        EXPECT_EQ(c->Items(i)->FormatLine(), r->Items(i)->FormatLine());
        EXPECT_EQ(c->Items(i)->Count.load(), r->Items(i)->Count.load());
        EXPECT_EQ(c->Items(i)->LastUsed(), r->Items(i)->LastUsed());
      }
    }
    EXPECT_EQ(compiled->log, reference->log);
  }
  SetClockForTesting({});
}

// A list is compiled once and reused while it stays the same; a rule edited
// in place after Add() (as the editor does) is seen at the next message.
TEST(RuleMatcher, CompiledFormFollowsTheList) {
  TempDir dir;
  TTolvarFilters local(dir.Path() + "filters", false);
  TTolvarFilters global(dir.Path() + "global.fil", true);
  TClassifyAccount account;
  account.AccountFilters = &local;
  account.GlobalFilters = &global;
  const std::string text = "Subject: cheap pills\r\nReceived: from a ([192.0.2.7])\r\n\r\nbuy now\r\n";
  auto classify = [&] { return ClassifyMessage(account, text, 10, false).Reason; };

  auto rule = local.Add();
  rule->Description = "edited";
  rule->Action = TFilterAction::Reject;
  rule->Section = TFilterSection::Subject;
  rule->SearchText = "other";
  rule->Active = true;
  EXPECT_EQ(classify(), "");
  const auto first = local.Compiled();
  EXPECT_EQ(local.Compiled(), first);

  struct TEdit {
    const char* name;
    void (*apply)(TTolvarFilterItem&);
    std::string reason;
  };
  const std::vector<TEdit> edits = {
      {"search text", [](TTolvarFilterItem& r) { r.SearchText = "CHEAP"; }, "local:edited"},
      {"inactive", [](TTolvarFilterItem& r) { r.Active = false; }, ""},
      {"active again", [](TTolvarFilterItem& r) { r.Active = true; }, "local:edited"},
      {"section", [](TTolvarFilterItem& r) { r.Section = TFilterSection::Body; }, ""},
      {"search text in the body", [](TTolvarFilterItem& r) { r.SearchText = "buy"; }, "local:edited"},
      {"action", [](TTolvarFilterItem& r) { r.Action = TFilterAction::None; }, ""},
  };
  for (const auto& e : edits) {
    SCOPED_TRACE(e.name);
    e.apply(*rule);
    EXPECT_EQ(classify(), e.reason);
  }

  // A rule tested on its own (as the auto-added address rules are) makes a
  // new snapshot that keeps the automata.
  rule->Action = TFilterAction::Reject;
  const auto before = local.Compiled();
  ASSERT_TRUE(local.AddRuleIfAbsent("192.0.2.7", TFilterAction::Accept, TFilterSection::ReceivedIp));
  const auto after = local.Compiled();
  EXPECT_NE(after, before);
  EXPECT_EQ(after->BodyGroup().Automaton, before->BodyGroup().Automaton);
  EXPECT_EQ(after->HeaderGroup().Automaton, before->HeaderGroup().Automaton);
  EXPECT_EQ(classify(), "local:192.0.2.7");
}

// StripMarkup reports where it removed markup, in its result's positions.
TEST(RuleMatcher, StripMarkupReportsItsCuts) {
  struct TCase {
    const char* name;
    std::string text;
    std::string stripped;
    std::vector<size_t> cuts;
  };
  const std::vector<TCase> cases = {
      {"none", "a > b < c", "a > b < c", {}},
      {"two tags", "a<b>c</b>d", "acd", {1, 2}},
      {"adjacent tags count once", "a<b><i>c", "ac", {1}},
      {"at both ends", "<p>x</p>", "x", {0, 1}},
      {"over a line end", "x <a\r\nb> y", "x  y", {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<size_t> cuts;
    EXPECT_EQ(StripMarkup(c.text, &cuts), c.stripped);
    EXPECT_EQ(StripMarkup(c.text), c.stripped);
    EXPECT_EQ(cuts, c.cuts);
  }
}

}  // namespace
}  // namespace pelmo
