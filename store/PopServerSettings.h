#pragma once
// The local POP3 server's settings in the global options file: which session
// events reach the status history, and the address and port it listens on.

#include <cstdint>
#include <string>

namespace pelmo {

class TIniFile;

struct TPopServerSettings {
  std::string BindAddress = "127.0.0.1";
  std::uint16_t Port = 110;
  bool LogConnections = true;
  bool LogSuccessful = true;
  bool LogFailed = true;
  bool LogQuit = true;

  // Sections "status" (connections, successful, failed, quit) and "bind"
  // (ipaddress, port), in that order. A stored port outside 1..65535 reads
  // as 110.
  void Load(const TIniFile& ini);
  void Save(TIniFile& ini) const;
};

}  // namespace pelmo
