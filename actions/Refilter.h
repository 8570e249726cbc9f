#pragma once
// Re-filtering of stored messages: an account's inbox and quarantine judged
// again (after a rule change, or on its body right after a quarantine) and
// moved by the new verdict.

#include <cstdint>

#include "actions/ActionAccount.h"

namespace pelmo {

// The messages a re-filter moved, by the folder they went to.
struct TRefilterCounts {
  std::int32_t accepted = 0;
  std::int32_t trashed = 0;
  std::int32_t quarantined = 0;
};

// Judges every inbox message, then every quarantine message, again and moves
// each by its new verdict, logging each move; counts the moves as they are
// made. A file that cannot be read, or a copy that cannot be stored, is that
// message's error in the log and the pass goes on. A failure that ends a
// pass (the log cannot be written) still purges its folder; it is thrown
// after that, the quarantine then left unjudged, and the counts hold what
// was moved. A stop ends the pass after the message in hand.
void RefilterFolders(TActionAccount& account, TRefilterCounts& counts);

// Judges one stored message again (inbox index or quarantine index, -1 for
// none; both when both are given, the inbox first) and moves it by the
// verdict. Returns the last verdict; for a message that could not be read,
// the folder it stays in (1 inbox, 0 quarantine); 0 when neither index names
// a message. A moved item stays listed, marked deleted, until its folder is
// purged.
int ReclassifyStored(TActionAccount& account, int inboxIndex, int quarantineIndex, bool bodyOnly);

}  // namespace pelmo
