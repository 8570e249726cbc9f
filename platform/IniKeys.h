#pragma once
// The keys of a settings struct in an INI profile, listed once in a table:
// each row names the section, the key and the member it stands for, and the
// same rows load and save, so a key is never read under one name and written
// under another. Rows are written in table order, which is the order of the
// keys in a new file.
//
// Loading starts from the values it is handed, normally the struct's initial
// values: a missing key, a value that does not read as a number or a
// boolean, or a number outside its row's range leaves the member as it was.
//
//   const TIniKey<TSettings> kKeys[] = {
//       {"bind", "port", &IniMember<TSettings, &TSettings::Port>, 1, 65535},
//   };

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <variant>

#include "platform/IniFile.h"

namespace pelmo {

// The member a row stands for, reached from the struct through one member or
// a member of a member: IniMember<S, &S::Port>, IniMember<S, &S::Log, &TLog::Days>.
template <class S, auto First, auto... Rest>
auto& IniMember(S& values) {
  if constexpr (sizeof...(Rest) == 0)
    return values.*First;
  else
    return IniMember<std::remove_reference_t<decltype(values.*First)>, Rest...>(values.*First);
}

template <class S>
struct TIniKey {
  template <class T>
  using TAccess = T& (*)(S&);

  const char* Section;
  const char* Key;
  std::variant<TAccess<bool>, TAccess<std::string>, TAccess<std::int32_t>, TAccess<std::uint32_t>,
               TAccess<std::uint16_t>, TAccess<std::uint8_t>>
      Member;
  // Numbers: a stored value outside [Low, High] reads as missing. An
  // unsigned member takes the stored 32-bit value's bits.
  std::int64_t Low = std::numeric_limits<std::int32_t>::min();
  std::int64_t High = std::numeric_limits<std::int32_t>::max();
};

template <class S, std::size_t N>
void LoadIniKeys(const TIniFile& ini, const TIniKey<S> (&keys)[N], S& values) {
  for (const auto& k : keys) {
    std::visit(
        [&](auto access) {
          auto& member = access(values);
          using T = std::remove_reference_t<decltype(member)>;
          if constexpr (std::is_same_v<T, bool>) {
            member = ini.ReadBool(k.Section, k.Key, member);
          } else if constexpr (std::is_same_v<T, std::string>) {
            member = ini.ReadString(k.Section, k.Key, member);
          } else {
            const std::int32_t v = ini.ReadInteger(k.Section, k.Key, static_cast<std::int32_t>(member));
            if (v >= k.Low && v <= k.High) member = static_cast<T>(v);
          }
        },
        k.Member);
  }
}

// Takes the values by copy: a row reaches its member through a modifiable
// struct.
template <class S, std::size_t N>
void SaveIniKeys(TIniFile& ini, const TIniKey<S> (&keys)[N], S values) {
  for (const auto& k : keys) {
    std::visit(
        [&](auto access) {
          const auto& member = access(values);
          using T = std::remove_cvref_t<decltype(member)>;
          if constexpr (std::is_same_v<T, bool>)
            ini.WriteBool(k.Section, k.Key, member);
          else if constexpr (std::is_same_v<T, std::string>)
            ini.WriteString(k.Section, k.Key, member);
          else
            ini.WriteInteger(k.Section, k.Key, static_cast<std::int64_t>(member));
        },
        k.Member);
  }
}

}  // namespace pelmo
