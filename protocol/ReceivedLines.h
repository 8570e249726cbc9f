#pragma once
// The relay addresses a message's "Received: from " lines name in brackets.
// Both the built-in header tests and a stored message's "received
// addresses" (for building a rule from a message) read them this way.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmo {

// The first run of digits and dots enclosed in brackets on one line; "(" and
// "[" open, ")" and "]" close, and the kinds may be mixed. The text is
// returned unchecked (a bare number too); IPv6 literals and host names yield
// nothing.
std::optional<std::string> ExtractBracketedIp(std::string_view line);

// The addresses found on the "Received: from " lines, most recent hop first,
// joined by ","; only the first such line when allLines is false.
std::string CollectReceivedIps(const std::vector<std::string>& lines, bool allLines);

}  // namespace pelmo
