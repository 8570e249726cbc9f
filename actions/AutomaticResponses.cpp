// Automatic responses and queue delivery. They are not built yet: each call
// says so in the activity log (or, for delivery, the status history) rather
// than pretending that something was sent.

#include "engine/Tolvar.h"
#include "engine/TolvarAccount.h"

namespace pelmo {

namespace {

void NotAvailable(TTolvarAccount& account, const std::string& what) {
  account.Engine().Log.WriteEntry(account.name + "\tError - " + account.name + " - " + what +
                                  " not sent: automatic responses are not available in this version");
}

}  // namespace

void TTolvarAccount::RejectReply(const TMailMessage&) { NotAvailable(*this, "Reject notice"); }
void TTolvarAccount::AwayReply(const TMailMessage&) { NotAvailable(*this, "Away reply"); }
void TTolvarAccount::AwayReplyStored(const TMessageItemPtr&) { NotAvailable(*this, "Away reply"); }
void TTolvarAccount::MailbotReply(const TMessageItemPtr&) { NotAvailable(*this, "Mailbot reply"); }
void TTolvarAccount::RedirectMessage(TTolvarMessageCollection&, int) { NotAvailable(*this, "Redirected copy"); }

void TTolvarAccount::FlushQueue() {
  Engine().AddStatus("\tSEND\t" + name + "\tSending is not available in this version; " +
                     std::to_string(queue->Count()) + " message(s) stay in the queue");
}

}  // namespace pelmo
