/*
 * Turns a message into a filter rule in two steps, as the windows call them: ProposeRule fills a
 * prompt and a proposed search text from the message's fields or the user's selection, and
 * AddRuleFromProposal adds the text, possibly edited, to the list. AddAllReceivedIps skips the
 * proposal and adds every Received address at once. EntrySection gives the section for all three,
 * so a proposal and its rule normally agree. The one exception is a Received reject rule on an
 * address, which the add step turns into a Received IP rule.
 */
#include "RuleFromMessage.h"

#include "classify/HeaderAnalysis.h"
#include "protocol/MailMessage.h"

namespace pelmo {

namespace {

// Everything before the first at sign removed, the at sign kept; the whole
// text when it has none.
std::string DomainPart(const std::string& address) {
  // With no at sign the whole text is kept.
  const size_t at = address.find('@');
  return at == std::string::npos ? address : address.substr(at);
}

// Only AllReceivedIps depends on the action: rejecting files its addresses as Received IP rules,
// accepting as Received rules.
TFilterSection EntrySection(TRuleMenuEntry entry, TFilterAction action) {
  switch (entry) {
    case TRuleMenuEntry::FromAddress:
    case TRuleMenuEntry::FromDomain: return TFilterSection::From;
    case TRuleMenuEntry::ToAddress:
    case TRuleMenuEntry::ToDomain: return TFilterSection::To;
    case TRuleMenuEntry::Subject: return TFilterSection::Subject;
    case TRuleMenuEntry::Received: return TFilterSection::Received;
    case TRuleMenuEntry::AllReceivedIps:
      return action == TFilterAction::Reject ? TFilterSection::ReceivedIp : TFilterSection::Received;
    case TRuleMenuEntry::ReplyTo: return TFilterSection::ReplyTo;
    case TRuleMenuEntry::HeaderPresent: return TFilterSection::HeaderPresent;
    case TRuleMenuEntry::Body: return TFilterSection::Body;
    case TRuleMenuEntry::Attachment: return TFilterSection::Attachment;
    case TRuleMenuEntry::InAnyHeader: return TFilterSection::AnyHeader;
  }
  // Reached only by a value outside the listed entries.
  return TFilterSection::None;
}

}  // namespace

std::string RuleDialogTitle(TFilterAction action) {
  return action == TFilterAction::Accept ? "Create Accept Filter" : "Create Reject Filter";
}

TRuleProposal ProposeRule(TRuleMenuEntry entry, TFilterAction action, const TMailMessage& message,
                          std::string_view selectedText, const std::string& attachmentName) {
  TRuleProposal p;
  p.Section = EntrySection(entry, action);
  // A non-empty selection replaces the message's own value for Subject and Received.
  const std::string selected(selectedText);
  switch (entry) {
    case TRuleMenuEntry::FromAddress:
      p.Prompt = "From Address";
      p.Text = message.From().Address;
      break;
    case TRuleMenuEntry::FromDomain:
      p.Prompt = "From Domain";
      p.Text = DomainPart(message.From().Address);
      break;
    case TRuleMenuEntry::ToAddress:
      p.Prompt = "To Address";
      p.Text = message.FieldValue("To");
      break;
    case TRuleMenuEntry::ToDomain:
      p.Prompt = "To Domain";
      p.Text = DomainPart(message.FieldValue("To"));
      break;
    case TRuleMenuEntry::Subject:
      p.Prompt = "Subject";
      p.Text = selected.empty() ? message.Subject() : selected;
      break;
    case TRuleMenuEntry::Received:
      p.Prompt = "Received From";
      p.Text = selected.empty() ? CollectReceivedIps(message.Lines(), false) : selected;
      break;
    case TRuleMenuEntry::AllReceivedIps:
      // Prompt stays empty because this entry shows no input box.
      p.Text = CollectReceivedIps(message.Lines(), true);
      break;
    case TRuleMenuEntry::ReplyTo: {
      p.Prompt = "Reply To";
      // Reply-To addresses are joined with ", ". Empty addresses are skipped so the text never
      // starts with or doubles a separator.
      for (const auto& a : message.ReplyTo()) {
        if (a.Address.empty()) continue;
        if (!p.Text.empty()) p.Text += ", ";
        p.Text += a.Address;
      }
      break;
    }
    case TRuleMenuEntry::HeaderPresent:
      p.Prompt = "Header Present";
      p.Text = selected;
      break;
    case TRuleMenuEntry::Body:
      p.Prompt = "Body";
      p.Text = selected;
      break;
    case TRuleMenuEntry::Attachment:
      p.Prompt = "Attachment (wildcards ok)";
      p.Text = attachmentName;
      break;
    case TRuleMenuEntry::InAnyHeader:
      p.Prompt = "Present In Any Header";
      p.Text = selected;
      break;
  }
  return p;
}

TAddRuleResult AddRuleFromProposal(TTolvarFilters& list, TRuleMenuEntry entry, TFilterAction action,
                                   const std::string& text) {
  // An empty text, whether proposed or cleared by the user, never reaches the list.
  if (text.empty()) return TAddRuleResult::NothingToAdd;
  TFilterSection section = EntrySection(entry, action);
  std::string searchText = text;
  if (entry == TRuleMenuEntry::Received && action == TFilterAction::Reject) {
    if (const auto check = IsValidIpAddress(text); check.valid) {
      section = TFilterSection::ReceivedIp;
      searchText = check.cleaned;
    }
  }
  // A false from AddIfAbsent means the text is already in the list, which the caller reports as
  // AlreadyExists.
  return list.AddIfAbsent(searchText, action, section) ? TAddRuleResult::Added : TAddRuleResult::AlreadyExists;
}

std::string AddAllReceivedIps(TTolvarFilters& list, TFilterAction action, const TMailMessage& message) {
  const TFilterSection section = EntrySection(TRuleMenuEntry::AllReceivedIps, action);
  std::string shown = "Added the following IP addresses:\r\n\r\n";
  // Every address is listed in the shown text whether or not AddIfAbsent added it. A message with
  // no Received addresses yields the heading alone.
  for (const auto& ip : SplitAddressList(CollectReceivedIps(message.Lines(), true))) {
    list.AddIfAbsent(ip, action, section);
    shown += ip + "\r\n";
  }
  return shown;
}

}  // namespace pelmo
