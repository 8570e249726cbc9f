/*
 * Pins down the stored form of filter rules and the list operations built on it. A rule line is
 * five quoted fields written by FormatLine and read by ParseLine, and files of such lines are
 * loaded on construction and written by SaveToFile with CR LF ends. Other tests cover duplicate
 * checks (Exists, ImportText, AddIfAbsent), export by action, deletion marks with PurgeMarked,
 * Snapshot/Restore, UpdateRule, and rebuilding the statistics from an activity log with
 * SplitLogFields and RecountFromLog. MakeRule and Fields let each case compare all five stored
 * fields as one string. Count and LastUsed are checked on their own because they are not part of
 * the line.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "classify/TolvarFilterItem.h"
#include "classify/TolvarFilters.h"
#include "support/TestSupport.h"

namespace pelmo {
namespace {

using test::ReadAll;
using test::TempDir;
using test::WriteAll;

TTolvarFilterItem MakeRule(std::string description, TFilterAction action, TFilterSection section,
                           std::string searchText, bool active = true) {
  TTolvarFilterItem r;
  r.Description = std::move(description);
  r.Action = action;
  r.Section = section;
  r.SearchText = std::move(searchText);
  r.Active = active;
  return r;
}

// The five stored fields, for comparing rules in one expectation.
std::string Fields(const TTolvarFilterItem& r) {
  // The names come from FilterActionName and FilterSectionName, so sections show as their stored
  // names, such as "Present In Any Header".
  return r.Description + "|" + std::string(FilterActionName(r.Action)) + "|" +
         std::string(FilterSectionName(r.Section)) + "|" + r.SearchText + "|" + (r.Active ? "1" : "0");
}

std::vector<std::string> AllFields(const TTolvarFilters& list) {
  std::vector<std::string> out;
  for (const auto& r : list.Rules()) out.push_back(Fields(*r));
  return out;
}

// ---------------------------------------------------------------------------
// File lines

TEST(FilterRuleLine, FormatsFiveQuotedFields) {
  EXPECT_EQ(MakeRule("Spam words", TFilterAction::Reject, TFilterSection::Subject, "cheap pills").FormatLine(),
            R"("Spam words","Reject","Subject","cheap pills","1")");
  EXPECT_EQ(MakeRule("", TFilterAction::None, TFilterSection::AnyHeader, "", false).FormatLine(),
            R"("","None","Present In Any Header","","0")");
}

TEST(FilterRuleLine, EveryActionAndSectionSurvivesARoundTrip) {
  // The casts walk action values 0 to 2 and section values 0 to 11, and Active alternates with the
  // section. The text mixes quotes and commas without ever putting a comma right after a quote.
  for (int a = 0; a < 3; ++a) {
    for (int s = 0; s < 12; ++s) {
      // Quotes and commas that do not form a quote-comma pair are harmless.
      const TTolvarFilterItem rule = MakeRule("say \"hi\" , friend", static_cast<TFilterAction>(a),
                                              static_cast<TFilterSection>(s), "a,\"b\" c\"", s % 2 == 0);
      TTolvarFilterItem back;
      ASSERT_TRUE(back.ParseLine(rule.FormatLine())) << rule.FormatLine();
      EXPECT_EQ(Fields(back), Fields(rule));
    }
  }
}

TEST(FilterRuleLine, QuoteCommaInAFieldDoesNotSurvive) {
  // The description contains a quote followed by a comma, and ParseLine splits there. The fields
  // come out as a, b, Reject, Subject, 7. So "b" and "Reject" are unknown action and section
  // names, "Subject" becomes the search text, and 7 sets Active.
  const TTolvarFilterItem rule = MakeRule("a\",b", TFilterAction::Reject, TFilterSection::Subject, "7");
  TTolvarFilterItem back;
  ASSERT_TRUE(back.ParseLine(rule.FormatLine()));
  // Every later field is read one pair too early.
  EXPECT_EQ(Fields(back), "a|None|None|Subject|1");
  // With a search text that is no number the shifted line is not even read.
  EXPECT_FALSE(back.ParseLine(MakeRule("a\",b", TFilterAction::Reject, TFilterSection::Subject, "x").FormatLine()));
}

TEST(FilterRuleLine, ParsesStoredLines) {
  struct Case {
    const char* name;
    std::string line;
    bool parsed;
    std::string fields;  // when parsed
  };
  // Action and section names must match exactly, including case, or they become None. Any 32-bit
  // number in the last field sets Active when non-zero. A line with fewer fields repeats its last
  // field for the missing ones. A non-numeric or empty last field, text after the closing quote,
  // an empty line or unquoted fields make ParseLine fail.
  const std::vector<Case> cases = {
      {"plain", R"("d","Accept","From","a@b","1")", true, "d|Accept|From|a@b|1"},
      {"inactive", R"("d","Reject","Body","x","0")", true, "d|Reject|Body|x|0"},
      {"any non-zero number is active", R"("d","Reject","Body","x","-3")", true, "d|Reject|Body|x|1"},
      {"lowest 32-bit number is a number", R"("d","Reject","Body","x","-2147483648")", true, "d|Reject|Body|x|1"},
      {"unknown action", R"("d","Delete","From","x","1")", true, "d|None|From|x|1"},
      {"action in other case", R"("d","reject","From","x","1")", true, "d|None|From|x|1"},
      {"unknown section", R"("d","Reject","ReplyTo","x","1")", true, "d|Reject|None|x|1"},
      {"section in other case", R"("d","Reject","received ip","x","1")", true, "d|Reject|None|x|1"},
      {"four fields repeat the last", R"("d","Reject","Subject","1")", true, "d|Reject|Subject|1|1"},
      {"one field repeats itself", R"("7")", true, "7|None|None|7|1"},
      {"empty fields", R"("","","","","0")", true, "|None|None||0"},
      {"fifth field no number", R"("d","Reject","Subject","x","yes")", false, ""},
      {"fifth field empty", R"("d","Reject","Subject","x","")", false, ""},
      {"four fields, last no number", R"("d","Reject","Subject","x")", false, ""},
      {"text after the closing quote", R"("d","Reject","Subject","x","1" )", false, ""},
      {"empty line", "", false, ""},
      {"no quotes", "d,Reject,Subject,x,1", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TTolvarFilterItem r = MakeRule("old", TFilterAction::Accept, TFilterSection::To, "old", true);
    // The statistics and the mark are set before parsing so the checks below can show that
    // ParseLine leaves them alone.
    r.Count = 4;
    r.SetLastUsed("01 Jan 2024");
    r.Deleted = true;
    EXPECT_EQ(r.ParseLine(c.line), c.parsed);
    // A failed parse leaves all five fields as they were before the call.
    EXPECT_EQ(Fields(r), c.parsed ? c.fields : "old|Accept|To|old|1");
    // The statistics and the mark are not part of the line.
    EXPECT_EQ(r.Count.load(), 4);
    EXPECT_EQ(r.LastUsed(), "01 Jan 2024");
    EXPECT_TRUE(r.Deleted);
  }
}

// ---------------------------------------------------------------------------
// Filter files

TEST(FilterFile, LoadSkipsUnreadableLinesAndSaveWritesCrLfLines) {
  TempDir dir;
  const std::string file = dir.Path() + "filters";
  // The file has a blank line, an unreadable line, one LF-only end and a last line without an end.
  // Loading keeps only the three readable rules, in order.
  WriteAll(file,
           "\"one\",\"Reject\",\"Subject\",\"spam\",\"1\"\r\n"
           "\r\n"
           "\"bad\",\"Reject\",\"Subject\",\"x\",\"no\"\r\n"
           "\"two\",\"Accept\",\"From\",\"boss@example.com\",\"0\"\n"
           "\"three\",\"Reject\",\"Received IP\",\"10.*\",\"1\"");
  TTolvarFilters list(file, false);
  EXPECT_EQ(AllFields(list), (std::vector<std::string>{"one|Reject|Subject|spam|1",
                                                       "two|Accept|From|boss@example.com|0",
                                                       "three|Reject|Received IP|10.*|1"}));
  // Each loaded rule must point back to the list that loaded it.
  for (const auto& r : list.Rules()) EXPECT_EQ(r->Owner, &list);

  list.SaveToFile();
  // Saving writes every rule on its own line, each ending in CR LF including the last. The blank
  // and unreadable lines are gone.
  EXPECT_EQ(ReadAll(file),
            "\"one\",\"Reject\",\"Subject\",\"spam\",\"1\"\r\n"
            "\"two\",\"Accept\",\"From\",\"boss@example.com\",\"0\"\r\n"
            "\"three\",\"Reject\",\"Received IP\",\"10.*\",\"1\"\r\n");

  // Loading again gives the same rules, no duplicate check applied.
  list.Append(*list.Items(0));
  // The appended copy of rule 0 is saved and read back as a fourth rule, so neither saving nor
  // loading drops duplicates.
  list.SaveToFile();
  TTolvarFilters again(file, false);
  EXPECT_EQ(AllFields(again), AllFields(list));
  EXPECT_EQ(again.Count(), 4);
}

TEST(FilterFile, MissingFileGivesAnEmptyList) {
  TempDir dir;
  TTolvarFilters list(dir.Path() + "nothing", true);
  // Items returns nullptr for an index outside the list, including negative indexes.
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.Items(0), nullptr);
  EXPECT_EQ(list.Items(-1), nullptr);
  EXPECT_EQ(list.ExportText(3), "");
}

// ---------------------------------------------------------------------------
// Duplicates: Exists ignores ASCII case, the import does not

TEST(FilterDuplicates, ExistsIgnoresAsciiCaseOnly) {
  TempDir dir;
  TTolvarFilters list(dir.Path() + "f", false);
  list.Append(MakeRule("r", TFilterAction::Reject, TFilterSection::From, "Spam@Example.COM"));
  list.Append(MakeRule("r", TFilterAction::Reject, TFilterSection::Subject, "caf\xE9"));
  // Exists needs the same action and section and the whole search text, with only ASCII letters
  // folded. The bytes 0xE9 and 0xC9 are not treated as equal.
  EXPECT_TRUE(list.Exists("spam@example.com", TFilterAction::Reject, TFilterSection::From));
  EXPECT_FALSE(list.Exists("spam@example.com", TFilterAction::Accept, TFilterSection::From));
  EXPECT_FALSE(list.Exists("spam@example.com", TFilterAction::Reject, TFilterSection::To));
  EXPECT_FALSE(list.Exists("spam@example.co", TFilterAction::Reject, TFilterSection::From));
  EXPECT_TRUE(list.Exists("CAF\xE9", TFilterAction::Reject, TFilterSection::Subject));
  EXPECT_FALSE(list.Exists("CAF\xC9", TFilterAction::Reject, TFilterSection::Subject));
}

TEST(FilterDuplicates, ImportAddsWhatDiffersExactlyAndSaves) {
  TempDir dir;
  const std::string file = dir.Path() + "f";
  TTolvarFilters list(file, false);
  list.Append(MakeRule("old", TFilterAction::Reject, TFilterSection::From, "spam@example.com"));
  const std::string text =
      "\"same\",\"Reject\",\"From\",\"spam@example.com\",\"1\"\r\n"        // exact duplicate of a rule
      "\"case\",\"Reject\",\"From\",\"SPAM@example.com\",\"1\"\r\n"        // differs in case: added
      "\"other action\",\"Accept\",\"From\",\"spam@example.com\",\"1\"\r\n"  // added
      "\r\n"
      "\"broken\",\"Reject\",\"From\",\"x\",\"?\"\r\n"
      "\"twice\",\"Reject\",\"Body\",\"buy now\",\"1\"\r\n"
      "\"twice again\",\"Reject\",\"Body\",\"buy now\",\"0\"\r\n";  // same rule as the line before
  // A line is skipped when its action, section and search text equal an existing rule exactly,
  // with case counted. Description and Active are not compared, so "twice again" duplicates the
  // rule appended from the line before it. Blank and unreadable lines add nothing. The return
  // value counts the added rules, and the list is saved afterwards.
  EXPECT_EQ(list.ImportText(text), 3);
  EXPECT_EQ(AllFields(list), (std::vector<std::string>{"old|Reject|From|spam@example.com|1",
                                                       "case|Reject|From|SPAM@example.com|1",
                                                       "other action|Accept|From|spam@example.com|1",
                                                       "twice|Reject|Body|buy now|1"}));
  EXPECT_EQ(AllFields(TTolvarFilters(file, false)), AllFields(list));
  // Every line now has its exact match in the list, so a second import adds none.
  EXPECT_EQ(list.ImportText(text), 0);
}

TEST(FilterDuplicates, AddIfAbsentSavesOnlyWhatItAdds) {
  TempDir dir;
  const std::string file = dir.Path() + "f";
  TTolvarFilters list(file, true);
  // The added rule uses the text as both description and search text and is active. The list is
  // saved right away.
  EXPECT_TRUE(list.AddIfAbsent("Bad@Example.com", TFilterAction::Reject, TFilterSection::From));
  EXPECT_EQ(ReadAll(file), "\"Bad@Example.com\",\"Reject\",\"From\",\"Bad@Example.com\",\"1\"\r\n");

  WriteAll(file, "untouched");
  // Exists ignores ASCII case, so this counts as present. Nothing is added, and the overwritten
  // file is not rewritten.
  EXPECT_FALSE(list.AddIfAbsent("bad@example.COM", TFilterAction::Reject, TFilterSection::From));
  EXPECT_EQ(list.Count(), 1);
  EXPECT_EQ(ReadAll(file), "untouched");

  // A different action makes it a new rule even though the text matches. The save includes both
  // rules.
  EXPECT_TRUE(list.AddIfAbsent("bad@example.com", TFilterAction::Accept, TFilterSection::From));
  EXPECT_EQ(list.Count(), 2);
  EXPECT_EQ(AllFields(TTolvarFilters(file, true)), AllFields(list));
}

// ---------------------------------------------------------------------------
// Export, marks, snapshots

TEST(FilterList, ExportSelectsByActionValue) {
  TempDir dir;
  TTolvarFilters list(dir.Path() + "f", false);
  list.Append(MakeRule("n1", TFilterAction::None, TFilterSection::Body, "a"));
  list.Append(MakeRule("r1", TFilterAction::Reject, TFilterSection::Body, "b"));
  list.Append(MakeRule("a1", TFilterAction::Accept, TFilterSection::From, "c"));
  list.Append(MakeRule("r2", TFilterAction::Reject, TFilterSection::To, "d", false));
  const auto line = [&](int i) { return list.Items(i)->FormatLine() + "\r\n"; };
  // The argument selects by action value: 0 None, 1 Accept, 2 Reject, and 3 every rule. Lines keep
  // list order and each ends in CR LF. Active does not affect selection.
  EXPECT_EQ(list.ExportText(0), line(0));
  EXPECT_EQ(list.ExportText(1), line(2));
  EXPECT_EQ(list.ExportText(2), line(1) + line(3));
  EXPECT_EQ(list.ExportText(3), line(0) + line(1) + line(2) + line(3));

  // What is exported imports into an empty list unchanged.
  TTolvarFilters other(dir.Path() + "g", false);
  // Exporting everything and importing into an empty list rebuilds the same four rules.
  EXPECT_EQ(other.ImportText(list.ExportText(3)), 4);
  EXPECT_EQ(AllFields(other), AllFields(list));
}

TEST(FilterList, PurgeRemovesMarkedRulesInOrder) {
  TempDir dir;
  TTolvarFilters list(dir.Path() + "f", false);
  for (const char* d : {"a", "b", "c", "d", "e"})
    list.Append(MakeRule(d, TFilterAction::Reject, TFilterSection::Body, d));
  list.MarkForDeletion(1);
  list.MarkForDeletion(3);
  // Indexes -1 and 5 lie outside the five rules and are ignored without error.
  list.MarkForDeletion(-1);
  list.MarkForDeletion(5);
  // PurgeMarked returns true only when it removed something. The rules left keep their order.
  EXPECT_TRUE(list.PurgeMarked());
  EXPECT_EQ(AllFields(list), (std::vector<std::string>{"a|Reject|Body|a|1", "c|Reject|Body|c|1", "e|Reject|Body|e|1"}));
  EXPECT_FALSE(list.PurgeMarked());

  list.MarkForDeletion(0);
  // ClearMarks drops the mark on rule 0, so the next purge finds nothing to remove.
  list.ClearMarks();
  EXPECT_FALSE(list.PurgeMarked());
  EXPECT_EQ(list.Count(), 3);
}

TEST(FilterList, RestoreBringsBackTheSnapshot) {
  TempDir dir;
  TTolvarFilters list(dir.Path() + "f", false);
  list.Append(MakeRule("a", TFilterAction::Reject, TFilterSection::Body, "x"));
  list.Append(MakeRule("b", TFilterAction::Accept, TFilterSection::From, "y"));
  list.Items(1)->Count = 7;
  // The snapshot keeps the statistics too: rule 1's Count of 7 comes back after Restore.
  list.Snapshot();
  const auto before = AllFields(list);

  list.UpdateRule(0, MakeRule("changed", TFilterAction::Accept, TFilterSection::To, "z"));
  list.MarkForDeletion(1);
  list.PurgeMarked();
  list.Add();
  list.Restore();
  EXPECT_EQ(AllFields(list), before);
  EXPECT_EQ(list.Items(1)->Count.load(), 7);
  EXPECT_EQ(list.Items(0)->Owner, &list);

  // The backup stays as it was: a second cancel restores it again.
  list.UpdateRule(0, MakeRule("changed", TFilterAction::Accept, TFilterSection::To, "z"));
  list.Restore();
  EXPECT_EQ(AllFields(list), before);
}

TEST(FilterList, UpdateRuleReplacesWithoutTouchingTheOldRule) {
  TempDir dir;
  TTolvarFilters list(dir.Path() + "f", false);
  list.Append(MakeRule("a", TFilterAction::Reject, TFilterSection::Body, "x"));
  // Holding the shared pointers stands in for a classification running on another thread.
  const auto held = list.Rules();  // as a running classification holds them
  list.UpdateRule(0, MakeRule("b", TFilterAction::Accept, TFilterSection::From, "y"));
  // Index 1 is past the only rule, so this update is ignored.
  list.UpdateRule(1, MakeRule("ignored", TFilterAction::Accept, TFilterSection::From, "y"));
  // UpdateRule puts a new item in the slot. The held pointer still sees the old fields, and the
  // new item's Owner is the list.
  EXPECT_EQ(Fields(*held[0]), "a|Reject|Body|x|1");
  EXPECT_EQ(AllFields(list), std::vector<std::string>{"b|Accept|From|y|1"});
  EXPECT_EQ(list.Items(0)->Owner, &list);
}

// ---------------------------------------------------------------------------
// Statistics from the activity log

TEST(LogFields, SplitsAtBlanksAndTabsKeepingGroups) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string line;
    V fields;
  };
  // Fields are split at each blank or TAB. A parenthesised group becomes one field without its
  // parentheses. A ')' with no '(' takes the text from the line start. A second '(' restarts the
  // group, and an unclosed group runs to the end. The result is always eight fields: missing ones
  // are empty and extra ones, like "more" in the first case, are dropped.
  const std::vector<Case> cases = {
      {"message line, reason with blanks",
       "05 Dec 2026 14:03:09\tHome\tRejected - (local:Cheap stuff now) more",
       {"05", "Dec", "2026", "14:03:09", "Home", "Rejected", "-", "local:Cheap stuff now"}},
      {"no account name",
       "05 Dec 2026 14:03:09\tRejected - (global:x y) ",
       {"05", "Dec", "2026", "14:03:09", "Rejected", "-", "global:x y", ""}},
      {"two separators give an empty field", "a \tb", {"a", "", "b", "", "", "", "", ""}},
      {"close without open takes from the start", "ab c)d", {"ab", "ab c", "d", "", "", "", "", ""}},
      {"a second open restarts the group", "(a (b) c", {"b", "", "c", "", "", "", "", ""}},
      {"unclosed group runs to the end", "x (a b", {"x", "(a b", "", "", "", "", "", ""}},
      {"empty line", "", {"", "", "", "", "", "", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SplitLogFields(c.line), c.fields);
  }
}

TEST(RecountFromLog, CreditsRulesOfTheNamedListOnly) {
  // The account list, built with false, takes only "local:" reasons, and the global list only
  // "global:" reasons. Each entry credits the first rule whose description is the text after the
  // prefix. An empty name after "local:" credits the rule with an empty description. Unprefixed
  // reasons and AddFilter lines credit nothing. The first rule ends at two credits although three
  // lines name local:Spam words, and its date comes from the line without an account name.
  TempDir dir;
  const std::string log = dir.Path() + "pelmo.log";
  WriteAll(log,
           "01 Jan 2024 10:00:00\tHome\tRejected - (local:Spam words) \r\n"
           "02 Jan 2024 10:00:00\tHome\tAccepted - (global:Friends) \r\n"
           "03 Jan 2024 10:00:00\tHome\tRejected - (Invalid_Sender) \r\n"
           "04 Jan 2024 10:00:00\tHome\tQuarantined - (local:Spam words) \r\n"
           "05 Jan 2024 10:00:00\tHome\tAddFilter - (1.2.3.4) \r\n"
           "06 Feb 2024 11:30:00\tTrashed - (local:Spam words) \r\n"
           "07 Feb 2024 11:30:00\tHome\tOk - (local:) \r\n"
           "08 Feb 2024 11:30:00\tHome\tRejected - (global:Spam words) \r\n");
  const auto rules = [] {
    return std::vector<TTolvarFilterItem>{
        MakeRule("Spam words", TFilterAction::Reject, TFilterSection::Subject, "x"),
        MakeRule("Spam words", TFilterAction::Reject, TFilterSection::Body, "x"),  // only the first is credited
        MakeRule("Friends", TFilterAction::Accept, TFilterSection::From, "x"),
        MakeRule("Invalid_Sender", TFilterAction::Reject, TFilterSection::From, "x"),
        MakeRule("", TFilterAction::Reject, TFilterSection::From, "x"),
    };
  };
  struct Expected {
    int count;
    const char* lastUsed;
  };
  const auto check = [](const TTolvarFilters& list, const std::vector<Expected>& expected) {
    ASSERT_EQ(list.Count(), static_cast<int>(expected.size()));
    for (int i = 0; i < list.Count(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(list.Items(i)->Count.load(), expected[static_cast<size_t>(i)].count);
      EXPECT_EQ(list.Items(i)->LastUsed(), expected[static_cast<size_t>(i)].lastUsed);
    }
  };

  TTolvarFilters account(dir.Path() + "a", false);
  for (const auto& r : rules()) account.Append(r);
  // The preset count and date on rule 2 are wiped by the recount, since no local entry names
  // Friends.
  account.Items(2)->Count = 9;
  account.Items(2)->SetLastUsed("31 Dec 2023");
  account.RecountFromLog(log);
  check(account, {{2, "06 Feb 2024"}, {0, ""}, {0, ""}, {0, ""}, {1, "07 Feb 2024"}});

  TTolvarFilters global(dir.Path() + "g", true);
  for (const auto& r : rules()) global.Append(r);
  global.RecountFromLog(log);
  check(global, {{1, "08 Feb 2024"}, {0, ""}, {1, "02 Jan 2024"}, {0, ""}, {0, ""}});

  // Without a log every statistic is cleared.
  global.RecountFromLog(dir.Path() + "missing.log");
  check(global, {{0, ""}, {0, ""}, {0, ""}, {0, ""}, {0, ""}});
}

}  // namespace
}  // namespace pelmo
