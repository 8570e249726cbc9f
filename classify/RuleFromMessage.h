#pragma once
// Making a filter rule from a message, as the main window and the peek
// window offer it: a menu entry proposes a search text and a section, the
// user may edit the text, and the rule is added unless the list has it.
// Nothing here shows anything; the windows ask and tell.

#include <string>
#include <string_view>
#include <vector>

#include "classify/TolvarFilters.h"

namespace pelmo {

class TMailMessage;

enum class TRuleMenuEntry {
  FromAddress,
  FromDomain,
  ToAddress,
  ToDomain,
  Subject,
  Received,
  AllReceivedIps,
  ReplyTo,
  HeaderPresent,
  Body,
  Attachment,  // main window only
  InAnyHeader,
};

struct TRuleProposal {
  std::string Prompt;  // the input box's label; empty for "All Received IPs" (no box)
  std::string Text;    // the proposed search text
  TFilterSection Section = TFilterSection::None;
};

// "Create Accept Filter" or "Create Reject Filter".
std::string RuleDialogTitle(TFilterAction action);

// The proposal of a menu entry. selectedText is what the user selected in
// the message view (may be empty); attachmentName what the store gives as
// the message's attachment name.
TRuleProposal ProposeRule(TRuleMenuEntry entry, TFilterAction action, const TMailMessage& message,
                          std::string_view selectedText, const std::string& attachmentName);

enum class TAddRuleResult { Added, AlreadyExists, NothingToAdd };

// Adds the (possibly edited) text as a rule of the entry's section and
// saves the list. A Received reject rule on a valid address becomes a
// Received IP rule of the cleaned address. The window shows "Filter already
// exists" for AlreadyExists; an empty text adds nothing.
TAddRuleResult AddRuleFromProposal(TTolvarFilters& list, TRuleMenuEntry entry, TFilterAction action,
                                   const std::string& text);

// "All Received IPs": one rule per address of every Received line (Received
// for accept, Received IP for reject); returns the text the window shows,
// listing every address taken whether or not a rule was added for it.
std::string AddAllReceivedIps(TTolvarFilters& list, TFilterAction action, const TMailMessage& message);

}  // namespace pelmo
