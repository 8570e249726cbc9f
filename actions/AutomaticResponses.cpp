#include "actions/AutomaticResponses.h"

#include <exception>
#include <optional>

#include "classify/ClassifyText.h"
#include "classify/Classifier.h"
#include "store/LogLines.h"

namespace pelmo {

void TAutomaticResponses::NoteNotSent(const std::string& what) {
  if (noted_) return;
  noted_ = true;
  try {
    account_.WriteLog(ErrorLogEntry(account_.AccountName(),
                                    what + " not sent: automatic responses are not available in this version"));
  } catch (const std::exception&) {
    // A note about something not sent is not worth failing a message for.
  }
}

void TAutomaticResponses::RejectNotice(const TMailMessage&) { NoteNotSent("Reject notice"); }
void TAutomaticResponses::AwayReply(const TMailMessage&) { NoteNotSent("Away reply"); }
void TAutomaticResponses::AwayReply(const TMessageItemPtr&) { NoteNotSent("Away reply"); }

void TAutomaticResponses::MailbotReply(const TMessageItemPtr& item) {
  // Only a message whose subject names a mailbot entry would be answered.
  const std::vector<std::string>& names = settings_.MailbotNames;
  if (names.empty()) return;
  std::optional<std::string> bytes;
  try {
    bytes = item->ReadStoredBytes();
  } catch (const std::exception&) {
    return;
  }
  if (!bytes) return;
  TMailMessage header;
  header.LoadFromStoredText(*bytes, true);
  if (MailbotRequest(TClassifyText(header.SaveToStoredText()), names).empty()) return;
  NoteNotSent("Mailbot reply");
}

void TAutomaticResponses::Redirect(TTolvarMessageCollection&, int) {
  // Nothing would be sent without somewhere to send it.
  if (!settings_.HasRedirectTargets) return;
  NoteNotSent("Redirected copy");
}

void TAutomaticResponses::FlushQueue() {
  account_.AddStatus(StatusLine("SEND", account_.AccountName(),
                                "Sending is not available in this version; " +
                                    std::to_string(account_.Queue().Count()) + " message(s) stay in the queue"));
}

}  // namespace pelmo
