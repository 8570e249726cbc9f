// Automatic responses and queue delivery. They are not built yet: a fetch
// that would have sent something says so once in the activity log (or, for
// delivery, the status history) rather than pretending that it was sent.

#include "classify/ClassifyText.h"
#include "classify/Classifier.h"
#include "engine/Tolvar.h"
#include "engine/TolvarAccount.h"

namespace pelmo {

void TTolvarAccount::NoteResponseNotSent(const std::string& what) {
  // One line per fetch: the same note for every message would bury the log.
  if (responsesNoted_.exchange(true)) return;
  try {
    Engine().Log.WriteEntry(name + "\tError - " + name + " - " + what +
                            " not sent: automatic responses are not available in this version");
  } catch (const std::exception&) {
    // A note about something not sent is not worth failing a message for.
  }
}

void TTolvarAccount::RejectReply(const TMailMessage&) { NoteResponseNotSent("Reject notice"); }
void TTolvarAccount::AwayReply(const TMailMessage&) { NoteResponseNotSent("Away reply"); }
void TTolvarAccount::AwayReplyStored(const TMessageItemPtr&) { NoteResponseNotSent("Away reply"); }

void TTolvarAccount::MailbotReply(const TMessageItemPtr& item) {
  // Only a message whose subject names a mailbot entry would be answered.
  std::vector<std::string> names;
  for (const auto& m : Mailbots) names.push_back(m.name);
  if (names.empty()) return;
  // Read into a message of its own: the item's may be in use elsewhere.
  std::optional<std::string> bytes;
  try {
    bytes = item->ReadStoredBytes();
  } catch (const std::exception&) {
    return;
  }
  if (!bytes) return;
  TMailMessage header;
  header.RawMode = true;
  header.LoadFromStoredText(*bytes, true);
  if (MailbotRequest(TClassifyText(header.SaveToStoredText()), names).empty()) return;
  NoteResponseNotSent("Mailbot reply");
}

void TTolvarAccount::RedirectMessage(TTolvarMessageCollection&, int) {
  // Nothing would be sent without somewhere to send it.
  if (RedirectList.empty() && !nameredirect) return;
  NoteResponseNotSent("Redirected copy");
}

void TTolvarAccount::FlushQueue() {
  Engine().AddStatus("\tSEND\t" + name + "\tSending is not available in this version; " +
                     std::to_string(queue->Count()) + " message(s) stay in the queue");
}

}  // namespace pelmo
