#pragma once
// Automatic responses and queue delivery for one fetch of an account: reject
// notices, away replies, mailbot replies, redirected copies and the sending
// of the queue. They are not built yet: a fetch that would have sent
// something says so once in the activity log (or, for delivery, the status
// history) rather than pretending that it was sent.

#include <string>
#include <utility>
#include <vector>

#include "actions/ActionAccount.h"
#include "protocol/MailMessage.h"
#include "store/TolvarMessageCollection.h"

namespace pelmo {

// What the responses need of the account's settings, taken once when the
// fetch starts.
struct TResponseSettings {
  // The mailbot entries' names: a message whose subject names one is a
  // mailbot request.
  std::vector<std::string> MailbotNames;
  // A redirect list, or redirection to the address in the account's name.
  bool HasRedirectTargets = false;
};

// One per fetch, used on the fetch's thread only.
class TAutomaticResponses {
 public:
  TAutomaticResponses(TActionAccount& account, TResponseSettings settings)
      : account_(account), settings_(std::move(settings)) {}

  // To the sender of a message that was rejected or trashed.
  void RejectNotice(const TMailMessage& message);
  // To the sender of an accepted message, from its header or its stored copy.
  void AwayReply(const TMailMessage& message);
  void AwayReply(const TMessageItemPtr& stored);
  // The mailbot entry that a stored message's subject asks for.
  void MailbotReply(const TMessageItemPtr& stored);
  // A copy of a folder's message to the redirect addresses.
  void Redirect(TTolvarMessageCollection& folder, int index);
  // Sends the account's queue.
  void FlushQueue();

 private:
  // Writes at most one line per fetch about responses this version cannot
  // send: the same note for every message would bury the log.
  void NoteNotSent(const std::string& what);

  TActionAccount& account_;
  const TResponseSettings settings_;
  bool noted_ = false;
};

}  // namespace pelmo
