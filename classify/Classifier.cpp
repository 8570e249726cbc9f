#include "Classifier.h"

#include <optional>

#include "classify/ClassifyText.h"
#include "classify/HeaderAnalysis.h"
#include "classify/RuleMatcher.h"
#include "platform/AsciiText.h"
#include "platform/DateTime.h"
#include "protocol/MailMessage.h"

namespace pelmo {

namespace {

constexpr double kOldDateDays = 1826.25;

// A temporary rule as the own-address tests build it.
bool RuleMatches(const TClassifyText& text, TFilterSection section, const std::string& searchText) {
  TTolvarFilterItem rule;
  rule.Action = TFilterAction::Reject;
  rule.Section = section;
  rule.SearchText = searchText;
  rule.Active = true;
  return rule.MatchesMessage(std::string(), text);
}

// The first active rule of the action (Body rules only in the body-only
// pass) that matches decides; it alone records the match.
bool Decide(const TClassifyAccount& account, const TTolvarFilters& list, TFilterAction action,
            TTolvarFilterItem& rule, const TClassifyText& text, TVerdict& verdict) {
  rule.NoteMessageMatch(account.Name, text, account.Log);
  verdict.Verdict = action == TFilterAction::Accept ? 1 : -1;
  verdict.Reason = (list.IsGlobal() ? "global:" : "local:") + rule.Description;
  return true;
}

// One list's rules for one message, compiled and scanned on first use.
struct TListPass {
  TTolvarFilters* list;
  std::shared_ptr<const TCompiledRules> compiled;
  std::optional<TRuleMatcher> matcher;
};

bool RulePass(const TClassifyAccount& account, TListPass& pass, TFilterAction action, bool bodyOnly,
              const TClassifyText& text, TVerdict& verdict) {
  if (!pass.list) return false;
  if (!pass.compiled) {
    pass.compiled = pass.list->Compiled();
    pass.matcher.emplace(*pass.compiled, text);
  }
  const auto& rules = pass.compiled->Rules();
  for (size_t i = 0; i < rules.size(); ++i) {
    const TCompiledRule& rule = rules[i];
    if (!rule.Active || rule.Action != action) continue;
    if (bodyOnly && rule.Section != TFilterSection::Body) continue;
    if (!pass.matcher->Matches(i)) continue;
    return Decide(account, *pass.list, action, *rule.Item, text, verdict);
  }
  return false;
}

// The same testing every rule on its own.
bool ReferenceRulePass(const TClassifyAccount& account, TListPass& pass, TFilterAction action, bool bodyOnly,
                       const TClassifyText& text, TVerdict& verdict) {
  if (!pass.list) return false;
  for (const auto& rule : pass.list->Rules()) {
    if (!rule->Active || rule->Action != action) continue;
    if (bodyOnly && rule->Section != TFilterSection::Body) continue;
    if (!rule->Test(text)) continue;
    return Decide(account, *pass.list, action, *rule, text, verdict);
  }
  return false;
}

using TRulePass = bool (*)(const TClassifyAccount&, TListPass&, TFilterAction, bool, const TClassifyText&,
                           TVerdict&);

TVerdict Classify(const TClassifyAccount& account, std::string_view rawText, std::int64_t size, bool bodyOnly,
                  TRulePass rulePass) {
  TVerdict v;
  if (account.StopFlag && account.StopFlag->load()) return v;
  if (!account.EnableFilters) {
    v.Verdict = 1;
    return v;
  }
  const TClassifyText text(rawText);

  if (std::string bot = MailbotRequest(text, account.MailbotNames); !bot.empty()) return {1, "mailbot:" + bot};
  // Without an address of its own the account cannot tell its own mail or
  // its recipients; rejecting everything would lose mail, so these two
  // tests wait until it has one.
  if (account.RejectOwnEmail && !account.Email.empty() && FromOwnAddress(text, account.Email))
    return {-1, "Invalid_Sender"};
  if (account.RejectInvalidRecipient && !account.Email.empty() && NotAddressedTo(text, account.Email))
    return {-1, "Invalid_Recipient"};
  if (account.RejectSizeLimit > 0 && size > account.RejectSizeLimit) return {-1, "Msg_Too_Big"};

  TListPass local{account.AccountFilters, nullptr, std::nullopt};
  TListPass global{account.GlobalFilters, nullptr, std::nullopt};
  if (rulePass(account, local, TFilterAction::Accept, bodyOnly, text, v) ||
      rulePass(account, global, TFilterAction::Accept, bodyOnly, text, v) ||
      rulePass(account, local, TFilterAction::Reject, bodyOnly, text, v) ||
      rulePass(account, global, TFilterAction::Reject, bodyOnly, text, v))
    return v;
  if (bodyOnly) return v;

  if (account.RejectOldDates && HasOldDate(text)) return {-1, "Old_date"};
  if (account.RejectIllegalIps && HasIllegalReceivedIp(text)) return {-1, "Illegal_IP"};
  // The header top-level-domain test and the reverse-DNS test take their
  // places here once the domain tests exist.
  return v;
}

}  // namespace

std::string MailbotRequest(const TClassifyText& text, const std::vector<std::string>& names) {
  if (names.empty()) return std::string();
  const std::string subject = AsciiLower(ExtractHeaderValue(text.Text(), "Subject:"));
  if (subject.empty()) return std::string();
  for (const auto& name : names)
    if (AsciiLower(name) == subject) return name;
  return std::string();
}

bool FromOwnAddress(const TClassifyText& text, const std::string& email) {
  return RuleMatches(text, TFilterSection::From, email);
}

bool NotAddressedTo(const TClassifyText& text, const std::string& email) {
  return !RuleMatches(text, TFilterSection::To, email) && !RuleMatches(text, TFilterSection::CC, email);
}

bool HasOldDate(const TClassifyText& text) {
  TMailMessage header;
  header.Parse(text.Text(), true);
  // A missing or unreadable Date gives the zero date, older than any limit.
  return Now() - header.Date() > kOldDateDays;
}

bool HasIllegalReceivedIp(const TClassifyText& text) {
  // Only the lines the collection reads: splitting and copying every line
  // of a long body cost more than the test.
  std::vector<std::string> lines;
  for (const auto l : text.LinesStartingWith("Received: from ")) lines.emplace_back(l);
  for (const auto& ip : SplitAddressList(CollectReceivedIps(lines, true)))
    for (const auto octet : ParseIpPattern(ip).octets)
      if (octet < 1 || octet > 254) return true;
  return false;
}

TVerdict ClassifyMessage(const TClassifyAccount& account, std::string_view text, std::int64_t size, bool bodyOnly) {
  return Classify(account, text, size, bodyOnly, RulePass);
}

TVerdict ClassifyMessageReference(const TClassifyAccount& account, std::string_view text, std::int64_t size,
                                  bool bodyOnly) {
  return Classify(account, text, size, bodyOnly, ReferenceRulePass);
}

}  // namespace pelmo
