#include "Classifier.h"

#include "classify/ClassifyText.h"
#include "classify/HeaderAnalysis.h"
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

// One rule pass: the first active rule of the action (Body rules only in
// the body-only pass) that matches decides.
bool RulePass(const TClassifyAccount& account, TTolvarFilters* list, TFilterAction action, bool bodyOnly,
              const TClassifyText& text, TVerdict& verdict) {
  if (!list) return false;
  for (const auto& rule : list->Rules()) {
    if (!rule->Active || rule->Action != action) continue;
    if (bodyOnly && rule->Section != TFilterSection::Body) continue;
    if (!rule->MatchesMessage(account.Name, text, account.Log)) continue;
    verdict.Verdict = action == TFilterAction::Accept ? 1 : -1;
    verdict.Reason = (list->IsGlobal() ? "global:" : "local:") + rule->Description;
    return true;
  }
  return false;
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
  std::vector<std::string> lines;
  lines.reserve(text.Lines().size());
  for (const auto l : text.Lines()) lines.emplace_back(l);
  for (const auto& ip : SplitAddressList(CollectReceivedIps(lines, true)))
    for (const auto octet : ParseIpPattern(ip).octets)
      if (octet < 1 || octet > 254) return true;
  return false;
}

TVerdict ClassifyMessage(const TClassifyAccount& account, std::string_view rawText, std::int64_t size,
                         bool bodyOnly) {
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

  if (RulePass(account, account.AccountFilters, TFilterAction::Accept, bodyOnly, text, v) ||
      RulePass(account, account.GlobalFilters, TFilterAction::Accept, bodyOnly, text, v) ||
      RulePass(account, account.AccountFilters, TFilterAction::Reject, bodyOnly, text, v) ||
      RulePass(account, account.GlobalFilters, TFilterAction::Reject, bodyOnly, text, v))
    return v;
  if (bodyOnly) return v;

  if (account.RejectOldDates && HasOldDate(text)) return {-1, "Old_date"};
  if (account.RejectIllegalIps && HasIllegalReceivedIp(text)) return {-1, "Illegal_IP"};
  // The header top-level-domain test and the reverse-DNS test take their
  // places here once the domain tests exist.
  return v;
}

}  // namespace pelmo
