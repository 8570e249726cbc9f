/*
 * Reads and edits INI-like settings held as a vector of lines. FindInfoValue and SetInfoValue work
 * only on lines in memory, and TInfoFile loads them from path_, applies one of them and stores the
 * result. Outside an update, each read goes to the file and each write replaces it whole.
 * BeginUpdate loads the lines into pending_ once, later reads and writes use that copy, and the
 * outermost EndUpdate writes it back; nested pairs are counted by updating_.
 */
#include "InfoFiles.h"

#include "platform/AsciiText.h"
#include "platform/Files.h"
#include "platform/TextLines.h"

namespace pelmo {

namespace {

// A header must be the bracketed name and nothing more: for section "mail", "[Mail]" has size 6 =
// 4 + 2 and matches, while "[Mail] " or "[Mailbox]" fail the size test.
bool IsSectionHeader(std::string_view line, std::string_view section) {
  return line.size() == section.size() + 2 && line.front() == '[' && line.back() == ']' &&
         SameTextAscii(line.substr(1, section.size()), section);
}

// The size test keeps line[key.size()] in range: "user" alone fails for key "user", while "user="
// passes and gives an empty value.
bool IsKeyLine(std::string_view line, std::string_view key) {
  return line.size() > key.size() && line[key.size()] == '=' && SameTextAscii(line.substr(0, key.size()), key);
}

bool StartsSection(std::string_view line) { return !line.empty() && line.front() == '['; }

}  // namespace

bool FindInfoValue(const std::vector<std::string>& lines, std::string_view section, std::string_view key,
                   std::string& value) {
  // Every line starting with "[" resets inSection, so another section of the same name is searched
  // again, and any other header ends the current one.
  bool inSection = false;
  for (const auto& line : lines) {
    if (StartsSection(line)) {
      inSection = IsSectionHeader(line, section);
      continue;
    }
    if (inSection && IsKeyLine(line, key)) {
      value = line.substr(key.size() + 1);
      return true;
    }
  }
  return false;
}

void SetInfoValue(std::vector<std::string>& lines, std::string_view section, std::string_view key,
                  std::string_view value) {
  std::string keyLine = std::string(key) + "=" + std::string(value);
  for (size_t i = key.size() + 1; i < keyLine.size(); ++i)
    if (keyLine[i] == '\r' || keyLine[i] == '\n') keyLine[i] = ' ';

  size_t header = 0;
  while (header < lines.size() && !IsSectionHeader(lines[header], section)) ++header;
  // With no matching header, the section and its key go at the end, after a blank line unless
  // there are no lines or the last one is already empty.
  if (header == lines.size()) {
    if (!lines.empty() && !lines.back().empty()) lines.emplace_back();
    lines.push_back("[" + std::string(section) + "]");
    lines.push_back(std::move(keyLine));
    return;
  }
  size_t end = header + 1;
  while (end < lines.size() && !StartsSection(lines[end])) ++end;

  bool written = false;
  // i only advances past kept lines, because after an erase the same index holds the next line;
  // end shrinks with each erase so the insert below still lands before the next header.
  for (size_t i = header + 1; i < end;) {
    if (IsKeyLine(lines[i], key)) {
      if (!written) {
        lines[i] = keyLine;
        written = true;
        ++i;
      } else {
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
        --end;
      }
    } else {
      ++i;
    }
  }
  if (!written) lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(end), std::move(keyLine));
}

TInfoFile::TInfoFile(std::string path) : path_(std::move(path)) {}

std::vector<std::string> TInfoFile::Lines() {
  // While updating, reads see the pending lines, earlier writes included; otherwise a missing or
  // unreadable file reads as no lines.
  if (updating_ > 0) return pending_;
  auto bytes = ReadFileBytes(path_);
  return bytes ? SplitLines(*bytes) : std::vector<std::string>{};
}

void TInfoFile::Store(std::vector<std::string> lines) {
  if (updating_ > 0) {
    pending_ = std::move(lines);
    dirty_ = true;
    return;
  }
  WriteFileAtomic(path_, JoinLines(lines));
}

std::string TInfoFile::ReadString(std::string_view section, std::string_view key, std::string_view def) {
  if (updating_ == 0 && !FileExists(path_)) WriteFileAtomic(path_, "");
  std::string value;
  return FindInfoValue(Lines(), section, key, value) ? value : std::string(def);
}

bool TInfoFile::ReadBool(std::string_view section, std::string_view key, bool def) {
  std::string value;
  if (!FindInfoValue(Lines(), section, key, value) || value.empty()) return def;
  const char c = value.front();
  // Only the first byte decides: "10" is true, "0x" false, and "yes" or "-1" give def.
  if (c < '0' || c > '9') return def;
  return c != '0';
}

void TInfoFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  auto lines = Lines();
  SetInfoValue(lines, section, key, value);
  Store(std::move(lines));
}

void TInfoFile::WriteBool(std::string_view section, std::string_view key, bool value) {
  WriteString(section, key, value ? "1" : "0");
}

void TInfoFile::BeginUpdate() {
  if (updating_++ == 0) {
    auto bytes = ReadFileBytes(path_);
    pending_ = bytes ? SplitLines(*bytes) : std::vector<std::string>{};
    dirty_ = false;
  }
}

void TInfoFile::EndUpdate() {
  if (updating_ == 0 || --updating_ > 0) return;
  // An update with no writes still creates a missing file, as ReadString would outside an update.
  if (dirty_ || !FileExists(path_)) WriteFileAtomic(path_, JoinLines(pending_));
  pending_.clear();
  dirty_ = false;
}

}  // namespace pelmo
