#include "PopServerSettings.h"

#include "platform/IniFile.h"

namespace pelmo {

void TPopServerSettings::Load(const TIniFile& ini) {
  LogConnections = ini.ReadBool("status", "connections", true);
  LogSuccessful = ini.ReadBool("status", "successful", true);
  LogFailed = ini.ReadBool("status", "failed", true);
  LogQuit = ini.ReadBool("status", "quit", true);
  BindAddress = ini.ReadString("bind", "ipaddress", "127.0.0.1");
  const std::int32_t port = ini.ReadInteger("bind", "port", 110);
  Port = (port >= 1 && port <= 65535) ? static_cast<std::uint16_t>(port) : 110;
}

void TPopServerSettings::Save(TIniFile& ini) const {
  ini.WriteBool("status", "connections", LogConnections);
  ini.WriteBool("status", "successful", LogSuccessful);
  ini.WriteBool("status", "failed", LogFailed);
  ini.WriteBool("status", "quit", LogQuit);
  ini.WriteString("bind", "ipaddress", BindAddress);
  ini.WriteInteger("bind", "port", Port);
}

}  // namespace pelmo
