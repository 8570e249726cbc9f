#pragma once
// The engine's own settings, kept in sections "options" and "status" of the
// global options file (the fetch timer and the local POP3 server keep their
// state themselves). Worker threads read them as one snapshot: see
// TTolvar::Options.

#include <cstdint>
#include <string>

namespace pelmo {

inline constexpr std::uint32_t kDefaultWindowColor = 16634553;  // 0x00BBGGRR

struct TEngineOptions {
  bool LoadOnStartup = false;  // start with the user's session
  // A login to the local POP3 server first fetches that account.
  bool ProxyEnabled = false;
  std::string DnsHost{};  // for direct delivery
  std::uint8_t OpeningPage = 0;  // the window's first page: 0 mail, 1 log
  std::int32_t PurgeDays = 0;  // trash older than this is purged by a fetch; 0 never
  std::uint32_t WindowColor = kDefaultWindowColor;
  // A fetch sends its POP3 commands in batches when the server offers
  // PIPELINING; off keeps every fetch in lock-step (one command, then its
  // reply), for a server that offers it and then gets it wrong.
  bool Pipelining = true;

  std::int32_t StatusHistorySize = 1000;  // lines kept
  bool StatusFetch = true;   // a fetch adds its count line
  bool StatusFilter = true;  // a re-filter adds its count line
  bool StatusSync = true;    // kept for the preferences; nothing reads it
  bool StatusRdns = true;    // the reverse-DNS test adds its lines
};

}  // namespace pelmo
