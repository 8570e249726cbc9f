#pragma once
// Mailboxes of the address fields (From, To, Cc, Reply-To...): RFC 5322 §3.4
// with the obsolete forms of §4.4 that real mail still uses.

#include <string>
#include <string_view>
#include <vector>

namespace pelmo {

struct TMailAddress {
  std::string Name;     // display name, decoded to UTF-8, quotes and escapes removed
  std::string Address;  // local-part@domain as written (route removed), may be empty
};

// RFC 5322 §3.4 address-list with obs-addr-list: mailboxes with or without
// display names, angle addresses, quoted strings, (nested) comments, groups
// ("Team: a@x, b@y;" gives the members), obsolete routes ("<@a,@b:u@d>"),
// empty list elements. A bare word without "@" is taken as an address.
// A comment after a bare address becomes its name when there is no other.
std::vector<TMailAddress> ParseAddressList(std::string_view value);

// "Name <address>" with the name quoted when it needs to be, or the bare
// address when the name is empty.
std::string FormatAddress(const TMailAddress& address);

}  // namespace pelmo
