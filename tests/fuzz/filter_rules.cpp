// Fuzzes the filter rules. The whole input is read as a filter-file line;
// then its first line is taken as a search text and the rest as a message,
// and a rule of every section is tested against it. The matching works on a
// message prepared once for all rules (joined header lines, the markup-free
// body and the attachment names kept aside); its answers are checked against
// a plain line-by-line version that follows the rules as they are stated,
// however slow. A small fixed rule set then classifies the message.
// Last, the first line is read as a list of rules ('|' between them; a
// rule's first byte picks its section, action, list and whether it is
// active; "#" and two bytes take the search text from the message): the
// lists compiled for one pass over the message must answer every rule as
// its own test does, and classify exactly as testing rule by rule does.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "classify/Classifier.h"
#include "classify/ClassifyText.h"
#include "classify/HeaderAnalysis.h"
#include "classify/RuleMatcher.h"
#include "classify/TolvarFilterItem.h"
#include "classify/TolvarFilters.h"
#include "platform/AsciiText.h"
#include "platform/TextLines.h"

namespace {

using namespace pelmo;

void Check(bool ok) {
  if (!ok) std::abort();
}

std::string Fields(const TTolvarFilterItem& r) {
  return r.Description + '\0' + std::string(FilterActionName(r.Action)) + '\0' +
         std::string(FilterSectionName(r.Section)) + '\0' + r.SearchText + '\0' + (r.Active ? "1" : "0");
}

size_t CountPairs(std::string_view s) {
  size_t n = 0;
  for (size_t p = s.find("\","); p != std::string_view::npos; p = s.find("\",", p + 1)) ++n;
  return n;
}

void FileLine(std::string_view input) {
  TTolvarFilterItem rule;
  if (!rule.ParseLine(input)) return;
  const std::string line = rule.FormatLine();
  TTolvarFilterItem back;
  Check(back.ParseLine(line));
  // The format has no escaping: only a line whose quote-comma pairs are
  // the four separators reads back as written.
  if (CountPairs(line) == 4) Check(Fields(back) == Fields(rule));
}

// ---------------------------------------------------------------------------
// The matching, line by line as stated.

std::string_view Prefix(TFilterSection s) {
  switch (s) {
    case TFilterSection::From: return "From:";
    case TFilterSection::To: return "To:";
    case TFilterSection::CC: return "CC:";
    case TFilterSection::Subject: return "Subject:";
    case TFilterSection::Received:
    case TFilterSection::ReceivedIp: return "Received:";
    case TFilterSection::ReplyTo: return "Reply-To:";
    default: return "";
  }
}

std::string StripMarkupSlowly(std::string s) {
  for (;;) {
    const size_t a = s.find('<'), z = s.find('>');
    if (a == std::string::npos || z == std::string::npos || a > z) return s;
    s.erase(a, z - a + 1);
  }
}

bool ReferenceMatch(TFilterSection section, const std::string& search, std::string_view text) {
  if (section == TFilterSection::None) return true;
  if (search.empty()) return false;
  const std::vector<std::string> lines = SplitLines(text);
  const size_t n = lines.size();
  size_t end = 0;
  while (end < n && !lines[end].empty()) ++end;

  switch (section) {
    case TFilterSection::HeaderPresent:
      for (size_t i = 0; i < end; ++i)
        if (StartsWithText(lines[i], search)) return true;
      return false;
    case TFilterSection::Body: {
      if (end == n) return false;
      for (size_t i = end + 1; i < n; ++i)
        if (ContainsText(lines[i], search)) return true;
      const std::vector<std::string> stripped = SplitLines(StripMarkupSlowly(std::string(text)));
      for (size_t i = end + 1; i < stripped.size(); ++i)
        if (ContainsText(stripped[i], search)) return true;
      return false;
    }
    case TFilterSection::Attachment:
      for (size_t i = 0; i + 1 < n; ++i) {
        if (!StartsWithText(lines[i], "Content-Disposition: attachment;") || !ContainsText(lines[i + 1], "filename="))
          continue;
        std::string name = lines[i + 1];
        if (const size_t q = name.find('"'); q != std::string::npos) {
          name.erase(0, q + 1);
          if (const size_t q2 = name.find('"'); q2 != std::string::npos) name.erase(q2);
        }
        if (MatchWildcardName(name, search)) return true;
      }
      return false;
    default:
      break;
  }
  for (size_t i = 0; i < end; ++i) {
    std::string logical = lines[i];
    for (size_t k = i + 1; k < n && !lines[k].empty() && (lines[k][0] == '\t' || lines[k][0] == ' '); ++k)
      logical += " " + lines[k].substr(1);
    if (section == TFilterSection::ReceivedIp) {
      if (StartsWithText(logical, "Received:"))
        if (const auto ip = ExtractBracketedIp(logical); ip && CompareIpPatterns(search, *ip).match) return true;
      continue;
    }
    if ((section == TFilterSection::AnyHeader || StartsWithText(logical, Prefix(section))) &&
        ContainsText(logical, search))
      return true;
    if (section == TFilterSection::Subject && StartsWithText(lines[i], "Subject:")) {
      std::string letters;
      for (const char c : lines[i])
        if (c == ' ' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) letters += c;
      if (ContainsText(letters, search)) return true;
    }
  }
  return false;
}

void Matching(std::string_view search, std::string_view text) {
  // Auto-added rules go to a list that is never saved.
  TTolvarFilters list("/nonexistent/pelmo-fuzz/global.fil", true);
  list.SetOptions({.AutoAddReceived = true});
  const TClassifyText prepared(text);
  for (int s = 0; s < 12; ++s) {
    TTolvarFilterItem rule(&list);
    rule.Description = "fuzz";
    rule.Action = TFilterAction::Reject;
    rule.Section = static_cast<TFilterSection>(s);
    rule.SearchText = std::string(search);
    rule.Active = true;
    const bool expected = ReferenceMatch(rule.Section, rule.SearchText, text);
    Check(rule.MatchesMessage("fuzz", prepared) == expected);
    Check(rule.MatchesMessage("fuzz", text) == expected);
    Check(rule.Count.load() == (expected ? 2 : 0));
  }
  // Whatever the body rule added is an address rule, each address once.
  for (const auto& r : list.Rules()) {
    Check(r->Section == TFilterSection::ReceivedIp && r->Action == TFilterAction::Reject && r->Active);
    Check(!r->SearchText.empty() && r->Description == r->SearchText);
  }
  const auto rules = list.Rules();
  for (size_t i = 0; i < rules.size(); ++i)
    for (size_t k = i + 1; k < rules.size(); ++k) Check(!SameTextAscii(rules[i]->SearchText, rules[k]->SearchText));
}

// ---------------------------------------------------------------------------
// A classification with a few rules and every test switched on.

void Classify(std::string_view search, std::string_view text) {
  TTolvarFilters local("/nonexistent/pelmo-fuzz/filters", false);
  TTolvarFilters global("/nonexistent/pelmo-fuzz/global.fil", true);
  const auto add = [](TTolvarFilters& list, const char* d, TFilterAction a, TFilterSection s, std::string t) {
    TTolvarFilterItem r;
    r.Description = d;
    r.Action = a;
    r.Section = s;
    r.SearchText = std::move(t);
    r.Active = true;
    list.Append(r);
  };
  add(local, "friend", TFilterAction::Accept, TFilterSection::From, "friend@example.com");
  add(local, "fuzz", TFilterAction::Reject, TFilterSection::Body, std::string(search));
  add(local, "pills", TFilterAction::Reject, TFilterSection::Subject, "pills");
  add(global, "lists", TFilterAction::Accept, TFilterSection::HeaderPresent, "List-Id:");
  add(global, "exe", TFilterAction::Reject, TFilterSection::Attachment, "*.exe");
  add(global, "net10", TFilterAction::Reject, TFilterSection::ReceivedIp, "10.*");

  std::atomic<bool> stop{false};
  TClassifyAccount account;
  account.Name = "fuzz";
  account.Email = "me@example.com";
  account.StopFlag = &stop;
  account.RejectOwnEmail = account.RejectInvalidRecipient = true;
  account.RejectOldDates = account.RejectIllegalIps = true;
  account.RejectSizeLimit = 2000;
  account.MailbotNames = {"help"};
  account.AccountFilters = &local;
  account.GlobalFilters = &global;

  const auto size = static_cast<std::int64_t>(text.size());
  for (const bool bodyOnly : {false, true}) {
    const TVerdict v = ClassifyMessage(account, text, size, bodyOnly);
    Check(v.Verdict >= -1 && v.Verdict <= 1);
    Check((v.Verdict == 0) == v.Reason.empty());
    if (bodyOnly && v.Reason.rfind("local:", 0) == 0) Check(v.Reason == "local:fuzz");
    if (bodyOnly && v.Reason.rfind("global:", 0) == 0) Check(false);
  }
  stop = true;
  Check(ClassifyMessage(account, text, size, false).Verdict == 0);
}

// ---------------------------------------------------------------------------
// Compiled lists against rule-by-rule testing.

struct RuleRecipe {
  TTolvarFilterItem rule;
  bool global = false;
};

std::vector<RuleRecipe> ParseRuleRecipes(std::string_view recipes, std::string_view text) {
  std::vector<RuleRecipe> out;
  size_t start = 0;
  while (start < recipes.size() && out.size() < 32) {
    size_t bar = recipes.find('|', start);
    if (bar == std::string_view::npos) bar = recipes.size();
    const std::string_view piece = recipes.substr(start, bar - start);
    start = bar + 1;
    if (piece.empty()) continue;
    const auto b = static_cast<unsigned char>(piece[0]);
    RuleRecipe r;
    r.rule.Section = static_cast<TFilterSection>(b % 12);
    r.rule.Action = static_cast<TFilterAction>(b / 12 % 3);
    r.global = b / 36 % 2 != 0;
    r.rule.Active = b / 72 != 0;
    std::string_view needle = piece.substr(1);
    if (needle.size() == 3 && needle[0] == '#') {
      const size_t from = static_cast<unsigned char>(needle[1]) * text.size() / 256;
      needle = text.substr(from, 1 + static_cast<unsigned char>(needle[2]) % 32);
    }
    r.rule.SearchText = std::string(needle);
    r.rule.Description = "r" + std::to_string(out.size());
    out.push_back(std::move(r));
  }
  return out;
}

struct AccountLists {
  explicit AccountLists(const char* name)
      : local(std::string("/nonexistent/pelmo-fuzz/") + name, false),
        global(std::string("/nonexistent/pelmo-fuzz/") + name + ".fil", true) {
    global.SetOptions({.AutoAddReceived = true});
    account.Name = "fuzz";
    account.AccountFilters = &local;
    account.GlobalFilters = &global;
    account.Log = [this](const std::string& line) { log.push_back(line); };
  }
  TTolvarFilters local, global;
  TClassifyAccount account;
  std::vector<std::string> log;
};

void CompiledRules(std::string_view recipes, std::string_view text) {
  const std::vector<RuleRecipe> wanted = ParseRuleRecipes(recipes, text);
  if (wanted.empty()) return;

  // Each rule's answer, whatever the order of the questions.
  TTolvarFilters all("/nonexistent/pelmo-fuzz/all", false);
  for (const auto& r : wanted) all.Append(r.rule);
  const auto compiled = all.Compiled();
  const auto& rules = compiled->Rules();
  const TClassifyText prepared(text);
  TRuleMatcher forward(*compiled, prepared), backward(*compiled, prepared);
  for (size_t i = 0; i < rules.size(); ++i) {
    Check(forward.Matches(i) == rules[i].Item->Test(prepared));
    const size_t k = rules.size() - 1 - i;
    Check(backward.Matches(k) == rules[k].Item->Test(prepared));
  }

  // Whole classifications, twice so the counters and the auto-added rules
  // of the first one count in the second.
  AccountLists one("c"), other("r");
  for (const auto& r : wanted) {
    (r.global ? one.global : one.local).Append(r.rule);
    (r.global ? other.global : other.local).Append(r.rule);
  }
  const auto size = static_cast<std::int64_t>(text.size());
  for (const bool bodyOnly : {false, true, false}) {
    const TVerdict got = ClassifyMessage(one.account, text, size, bodyOnly);
    const TVerdict want = ClassifyMessageReference(other.account, text, size, bodyOnly);
    Check(got.Verdict == want.Verdict && got.Reason == want.Reason);
  }
  for (auto [a, b] : {std::pair{&one.local, &other.local}, {&one.global, &other.global}}) {
    Check(a->Count() == b->Count());
    for (int i = 0; i < a->Count(); ++i) {
      Check(a->Items(i)->FormatLine() == b->Items(i)->FormatLine());
      Check(a->Items(i)->Count.load() == b->Items(i)->Count.load());
    }
  }
  Check(one.log == other.log);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  FileLine(input);
  const size_t split = input.find_first_of("\r\n");
  const std::string_view search = input.substr(0, split);
  std::string_view text = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);
  if (!text.empty() && input[split] == '\r' && text.front() == '\n') text.remove_prefix(1);
  Matching(search, text);
  Classify(search, text);
  CompiledRules(search, text);
  return 0;
}
