#pragma once
// The judgement of one message for one account: the built-in tests and the
// account's and the global filter rules in their fixed order, giving a
// verdict (1 accept, -1 reject, 0 no decision) and the reason that decided.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "classify/TolvarFilters.h"

namespace pelmo {

class TClassifyText;

// What the classification needs to know of the account.
struct TClassifyAccount {
  std::string Name;
  std::string Email;
  const std::atomic<bool>* StopFlag = nullptr;
  bool EnableFilters = true;
  bool RejectOwnEmail = false;
  bool RejectInvalidRecipient = false;
  std::int64_t RejectSizeLimit = 0;  // bytes; 0 = no limit
  bool RejectOldDates = false;
  bool RejectIllegalIps = false;
  std::vector<std::string> MailbotNames;
  TTolvarFilters* AccountFilters = nullptr;
  TTolvarFilters* GlobalFilters = nullptr;
  TLogWriter Log;  // receives the lines of auto-added rules
};

struct TVerdict {
  int Verdict = 0;
  std::string Reason;
};

// The header pass classifies the header block with the size the server
// reported; the other calls classify the whole stored text with its length.
// With bodyOnly only Body rules are applied, after the tests that come
// before the rules, and nothing after them.
TVerdict ClassifyMessage(const TClassifyAccount& account, std::string_view text, std::int64_t size, bool bodyOnly);
// The same testing each rule on its own, as a rule's Test states it: the
// reference that the one-pass matching of ClassifyMessage must equal.
TVerdict ClassifyMessageReference(const TClassifyAccount& account, std::string_view text, std::int64_t size,
                                  bool bodyOnly);

// The built-in tests, each on a prepared text.
// A mailbot request: the whole Subject equals an entry's name (ASCII case
// ignored); the entry's name as stored, or "".
std::string MailbotRequest(const TClassifyText& text, const std::vector<std::string>& names);
// The From line (with its continuation lines) holds the account's address.
bool FromOwnAddress(const TClassifyText& text, const std::string& email);
// Neither the To nor the CC line holds the account's address.
bool NotAddressedTo(const TClassifyText& text, const std::string& email);
// The Date is more than five years (1826.25 days) old; no readable Date is
// as old as can be.
bool HasOldDate(const TClassifyText& text);
// A bracketed address of a "Received: from " line has an octet outside
// 1 to 254.
bool HasIllegalReceivedIp(const TClassifyText& text);

}  // namespace pelmo
