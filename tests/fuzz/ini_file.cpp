// Fuzzes the INI profile: any bytes must parse, every listed key must be
// readable, a written value must read back unchanged (also after a save and
// reload), and a write or an erase must leave every other value alone.
//
// Input: the profile text, then optionally a NUL and a section name, a NUL
// and a key name, a NUL and a value.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/AsciiText.h"
#include "platform/IniFile.h"
#include "platform/TextLines.h"

namespace {

using pelmo::AsciiUpper;
using pelmo::SameTextAscii;
using pelmo::TIniFile;
using pelmo::TrimBlanks;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

std::string OneLine(std::string s) {
  for (char& c : s)
    if (c == '\r' || c == '\n') c = ' ';
  return s;
}

// The name the profile stores for a section or key name.
std::string StoredName(std::string_view name) { return OneLine(std::string(TrimBlanks(name))); }

// A key the format can hold: no '=', and not read as a comment or a section
// header once stored. Line breaks stay in: the profile must defuse them.
std::string UsableKey(std::string key) {
  std::erase(key, '=');
  const std::string stored = StoredName(key);
  if (!stored.empty() && (stored.front() == ';' || stored.front() == '[')) key.insert(0, "k");
  return key;
}

// A section name the format can hold: a header ends at the first ']'.
std::string UsableSection(std::string section) {
  std::erase(section, ']');
  return section;
}

// A value the reader gives back unchanged: the reader trims blanks and drops
// one pair of matching quotes around the value.
std::string StableValue(std::string value) {
  value = OneLine(std::move(value));
  for (;;) {
    std::string t(TrimBlanks(value));
    if (t.size() >= 2 && (t.front() == '"' || t.front() == '\'') && t.back() == t.front()) t.pop_back();
    if (t == value) return value;
    value = std::move(t);
  }
}

// Values by upper-cased section and key name.
using Values = std::map<std::pair<std::string, std::string>, std::string>;

// Every value reachable by section and key name (the first copy of a section
// and of a key is the one read).
Values Snapshot(const TIniFile& ini) {
  Values out;
  for (const auto& section : ini.ReadSections())
    for (const auto& key : ini.ReadSection(section)) {
      Check(ini.ValueExists(section, key), "a listed key exists");
      out.emplace(std::make_pair(AsciiUpper(section), AsciiUpper(key)), ini.ReadString(section, key, "\x01"));
    }
  return out;
}

std::pair<std::string, std::string> UpperPair(const std::string& section, const std::string& key) {
  return {AsciiUpper(StoredName(section)), AsciiUpper(StoredName(key))};
}

void CheckReparse(const TIniFile& ini) {
  const auto again = TIniFile::FromText(ini.Text());
  Check(again.Text() == ini.Text(), "text is stable across a reload");
  Check(again.ReadSections() == ini.ReadSections(), "a reload gives the same sections");
  Check(Snapshot(again) == Snapshot(ini), "a reload gives the same values");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> fields;
  for (size_t start = 0;;) {
    const size_t nul = input.find('\0', start);
    fields.emplace_back(input.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
    if (nul == std::string_view::npos || fields.size() == 4) break;
    start = nul + 1;
  }

  auto ini = TIniFile::FromText(fields[0]);
  const Values before = Snapshot(ini);
  const std::vector<std::string> sectionsBefore = ini.ReadSections();
  for (const auto& [name, value] : before) {
    const std::int32_t n = pelmo::StrToIntDef(value, 7);
    if (n != 7) Check(pelmo::StrToIntDef(std::to_string(n), 8) == n, "integers read back");
  }
  CheckReparse(ini);

  std::string section = fields.size() > 1 ? fields[1] : (sectionsBefore.empty() ? "Fuzz" : sectionsBefore[0]);
  section = UsableSection(section);
  std::string key = fields.size() > 2 ? fields[2] : "Key";
  key = UsableKey(key);
  const std::string value = StableValue(fields.size() > 3 ? fields[3] : "value");

  bool sectionExisted = false;
  for (const auto& s : sectionsBefore) sectionExisted = sectionExisted || SameTextAscii(s, StoredName(section));

  ini.WriteString(section, key, value);
  Check(ini.ReadString(section, key, "\x01") == value, "a written value reads back");
  Check(ini.ValueExists(section, key), "a written key exists");
  Values expected = before;
  expected[UpperPair(section, key)] = value;
  Check(Snapshot(ini) == expected, "a write changes only its own value");
  std::vector<std::string> sectionsAfter = sectionsBefore;
  if (!sectionExisted) sectionsAfter.push_back(StoredName(section));
  Check(ini.ReadSections() == sectionsAfter, "a write adds only its own section");
  CheckReparse(ini);
  Check(TIniFile::FromText(ini.Text()).ReadString(section, key, "\x01") == value, "a written value survives a reload");

  ini.EraseSection(section);
  Check(!ini.ValueExists(section, key), "an erased section has no keys");
  for (const auto& s : ini.ReadSections()) Check(!SameTextAscii(s, StoredName(section)), "an erased section is gone");
  Values remaining;
  for (const auto& [name, v] : expected)
    if (!SameTextAscii(name.first, UpperPair(section, key).first)) remaining.emplace(name, v);
  Check(Snapshot(ini) == remaining, "an erase leaves other sections alone");
  CheckReparse(ini);
  return 0;
}
