#pragma once
// The global filter settings kept in section "filters" of the global options
// file.

#include <cstdint>
#include <string>

namespace pelmo {

// First server asked by the reverse-DNS test.
inline constexpr const char* kDefaultReverseDnsHost = "a.root-servers.net";

struct TFilterOptions {
  bool Enabled = true;           // "Enable filters"
  bool AutoAddReceived = false;  // add Received IP reject rules when a body rule matches
  bool TldCheck = true;          // header top-level-domain test
  bool ReverseDns = false;       // reverse-DNS test
  std::string DnsHost = kDefaultReverseDnsHost;
  std::int32_t DnsTimeout = 10;  // seconds
  std::string UnwantedTlds{};    // blank-separated
};

}  // namespace pelmo
