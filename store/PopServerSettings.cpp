/*
 * Maps each server setting to its section and key in one table that both Load and Save walk, so
 * the two always agree on names and order. Load fills a fresh default-built value set, so a key
 * missing from the file resets that setting to its default.
 */
#include "PopServerSettings.h"

#include "platform/IniFile.h"
#include "platform/IniKeys.h"

namespace pelmo {

namespace {

// Field<&M> is the address of IniMember instantiated for member M, so each table row names its
// member only once.
template <auto Member>
constexpr auto Field = &IniMember<TPopServerSettings, Member>;

const TIniKey<TPopServerSettings> kKeys[] = {
    {"status", "connections", Field<&TPopServerSettings::LogConnections>},
    {"status", "successful", Field<&TPopServerSettings::LogSuccessful>},
    {"status", "failed", Field<&TPopServerSettings::LogFailed>},
    {"status", "quit", Field<&TPopServerSettings::LogQuit>},
    {"bind", "ipaddress", Field<&TPopServerSettings::BindAddress>},
    {"bind", "port", Field<&TPopServerSettings::Port>, 1, 65535},
};

}  // namespace

void TPopServerSettings::Load(const TIniFile& ini) {
  TPopServerSettings values;  // a missing key takes its default, not the current value
  LoadIniKeys(ini, kKeys, values);
  *this = std::move(values);
}

void TPopServerSettings::Save(TIniFile& ini) const { SaveIniKeys(ini, kKeys, *this); }

}  // namespace pelmo
