#pragma once
// The two kinds of line the program writes about what it did: status-history
// lines and activity-log entries. They are built here and nowhere else, since
// the log views, the summaries and the service's output cut them into fields
// by their TABs and blanks.

#include <string>
#include <string_view>

#include "platform/DateTime.h"
#include "protocol/MailMessage.h"

namespace pelmo {

// A status-history line as TTolvar::AddStatus takes it: TAB service TAB
// account TAB text. The service is "FETCH", "FILTER", "SEND", "POP3" or
// "PELMO"; the account is empty for a line about the whole program.
inline std::string StatusLine(std::string_view service, std::string_view account, std::string_view text) {
  std::string line;
  line.reserve(3 + service.size() + account.size() + text.size());
  line += '\t';
  line += service;
  line += '\t';
  line += account;
  line += '\t';
  line += text;
  return line;
}

// The action words of the activity log. The log writes an entry only when
// the option of its word is on, and the summaries count entries by word.
enum class TLogAction {
  Accepted,
  Ok,
  Rejected,
  Trashed,
  Quarantined,
  Error,
  Queued,
  Redirected,
  AutoReply,
  Mailbot,
  AddFilter,
};

constexpr std::string_view LogActionWord(TLogAction action) {
  switch (action) {
    case TLogAction::Accepted:
      return "Accepted";
    case TLogAction::Ok:
      return "Ok";
    case TLogAction::Rejected:
      return "Rejected";
    case TLogAction::Trashed:
      return "Trashed";
    case TLogAction::Quarantined:
      return "Quarantined";
    case TLogAction::Error:
      return "Error";
    case TLogAction::Queued:
      return "Queued";
    case TLogAction::Redirected:
      return "Redirected";
    case TLogAction::AutoReply:
      return "AutoReply";
    case TLogAction::Mailbot:
      return "Mailbot";
    case TLogAction::AddFilter:
      return "AddFilter";
  }
  return "";
}

// An activity-log entry as TTolvarLog::WriteEntry takes it (the log puts the
// time in front): account TAB action " - " details.
inline std::string LogEntry(std::string_view account, TLogAction action, std::string_view details) {
  std::string line(account);
  line += '\t';
  line += LogActionWord(action);
  line += " - ";
  line += details;
  return line;
}

// A verdict carried out, the reason of the rule or test that decided it in
// brackets before the details: account TAB action " - (" reason ") " details.
inline std::string VerdictLogEntry(std::string_view account, TLogAction action, std::string_view reason,
                                   std::string_view details) {
  return LogEntry(account, action, "(" + std::string(reason) + ") " + std::string(details));
}

// A failure: account TAB "Error - " account " - " text. The text is taken as
// it is; a failure text from elsewhere goes through LogFailureText first.
inline std::string ErrorLogEntry(std::string_view account, std::string_view text) {
  return LogEntry(account, TLogAction::Error, std::string(account) + " - " + std::string(text));
}

// "Date: ... From: ... Subject: ..." of a message: the details of the entries
// about one message.
inline std::string MessageLogDetails(const TMailMessage& m) {
  return "Date: " + FormatMessageDate(m.Date()) + " From: " + FormatAddress(m.From()) + " Subject: " + m.Subject();
}

}  // namespace pelmo
