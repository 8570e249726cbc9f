#include "IniFile.h"

#include <charconv>
#include <limits>

#include "AsciiText.h"
#include "Files.h"
#include "TextLines.h"

namespace pelmo {

namespace {

constexpr size_t npos = std::string::npos;
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// The name of a section header line, or false when the line is none.
bool HeaderName(std::string_view line, std::string_view& name) {
  const std::string_view t = TrimBlanks(line);
  if (t.size() < 2 || t.front() != '[') return false;
  const size_t close = t.find(']');
  if (close == std::string_view::npos) return false;
  name = TrimBlanks(t.substr(1, close - 1));
  return true;
}

bool IsHeader(std::string_view line) {
  std::string_view name;
  return HeaderName(line, name);
}

// The key of a key line; false for blank lines, comments and lines without "=".
bool KeyName(std::string_view line, std::string_view& key) {
  const std::string_view t = TrimBlanks(line);
  if (t.empty() || t.front() == ';') return false;
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  key = TrimBlanks(line.substr(0, eq));
  return true;
}

std::string ValueOf(std::string_view line) {
  std::string_view v = TrimBlanks(line.substr(line.find('=') + 1));
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    v = v.substr(1, v.size() - 2);
  return std::string(v);
}

std::string OneLine(std::string_view value) {
  std::string v(value);
  for (char& c : v)
    if (c == '\r' || c == '\n') c = ' ';
  return v;
}

// A section or key name as it is written to and looked up in the file: one
// line, blanks around removed. Names are as open to injected line breaks as
// values (a section named after an account, say), and lookups must use the
// same form or a name with a line break would never be found again.
std::string NameOf(std::string_view name) { return OneLine(TrimBlanks(name)); }

}  // namespace

std::int32_t StrToIntDef(std::string_view text, std::int32_t def) {
  text = TrimBlanks(text);
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // from_chars takes a '-' of its own: "+-5" is no number.
    if (!text.empty() && text.front() == '-') return def;
  }
  if (text.empty()) return def;
  std::int32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (ec != std::errc() || end != text.data() + text.size()) return def;
  return value;
}

TIniFile::TIniFile(std::string path) : path_(std::move(path)) {
  if (auto bytes = ReadFileBytes(path_)) SetText(*bytes);
}

TIniFile TIniFile::FromText(std::string_view text) {
  TIniFile f;
  f.SetText(text);
  return f;
}

void TIniFile::SetText(std::string_view text) {
  // A file saved by an editor may start with a UTF-8 byte-order mark. It is
  // taken off the first line only (and put back on saving): on any other
  // line the same bytes belong to a key, which must not turn into a
  // section header when it is followed by "[".
  bom_ = text.substr(0, 3) == kUtf8Bom;
  if (bom_) text.remove_prefix(3);
  lines_ = SplitLines(text);
}

size_t TIniFile::FindSection(std::string_view section) const {
  const std::string wanted = NameOf(section);
  for (size_t i = 0; i < lines_.size(); ++i) {
    std::string_view name;
    if (HeaderName(lines_[i], name) && SameTextAscii(name, wanted)) return i;
  }
  return npos;
}

size_t TIniFile::SectionEnd(size_t h) const {
  size_t i = h + 1;
  while (i < lines_.size() && !IsHeader(lines_[i])) ++i;
  return i;
}

size_t TIniFile::FindKey(size_t header, std::string_view key) const {
  const std::string wanted = NameOf(key);
  const size_t end = SectionEnd(header);
  for (size_t i = header + 1; i < end; ++i) {
    std::string_view k;
    if (KeyName(lines_[i], k) && SameTextAscii(k, wanted)) return i;
  }
  return npos;
}

bool TIniFile::ValueExists(std::string_view section, std::string_view key) const {
  const size_t h = FindSection(section);
  return h != npos && FindKey(h, key) != npos;
}

std::string TIniFile::ReadString(std::string_view section, std::string_view key, std::string_view def) const {
  const size_t h = FindSection(section);
  if (h == npos) return std::string(def);
  const size_t k = FindKey(h, key);
  return k == npos ? std::string(def) : ValueOf(lines_[k]);
}

std::int32_t TIniFile::ReadInteger(std::string_view section, std::string_view key, std::int32_t def) const {
  const size_t h = FindSection(section);
  const size_t k = h == npos ? npos : FindKey(h, key);
  return k == npos ? def : StrToIntDef(ValueOf(lines_[k]), def);
}

bool TIniFile::ReadBool(std::string_view section, std::string_view key, bool def) const {
  return ReadInteger(section, key, def ? 1 : 0) != 0;
}

std::vector<std::string> TIniFile::ReadSections() const {
  std::vector<std::string> out;
  for (const auto& line : lines_) {
    std::string_view name;
    if (HeaderName(line, name)) out.emplace_back(name);
  }
  return out;
}

std::vector<std::string> TIniFile::ReadSection(std::string_view section) const {
  std::vector<std::string> out;
  const size_t h = FindSection(section);
  if (h == npos) return out;
  const size_t end = SectionEnd(h);
  for (size_t i = h + 1; i < end; ++i) {
    std::string_view k;
    if (KeyName(lines_[i], k)) out.emplace_back(k);
  }
  return out;
}

void TIniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  std::string line = NameOf(key) + "=" + OneLine(value);
  dirty_ = true;
  const size_t h = FindSection(section);
  if (h == npos) {
    if (!lines_.empty() && !TrimBlanks(lines_.back()).empty()) lines_.emplace_back();
    lines_.push_back("[" + NameOf(section) + "]");
    lines_.push_back(std::move(line));
    return;
  }
  const size_t k = FindKey(h, key);
  if (k != npos) {
    // The key keeps the spelling the file gave it.
    std::string_view existing;
    KeyName(lines_[k], existing);
    lines_[k] = std::string(existing) + "=" + OneLine(value);
    return;
  }
  // After the section's last non-blank line, so a blank separator stays last.
  size_t at = SectionEnd(h);
  while (at > h + 1 && TrimBlanks(lines_[at - 1]).empty()) --at;
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at), std::move(line));
}

void TIniFile::WriteInteger(std::string_view section, std::string_view key, std::int64_t value) {
  WriteString(section, key, std::to_string(value));
}

void TIniFile::WriteBool(std::string_view section, std::string_view key, bool value) {
  WriteString(section, key, value ? "1" : "0");
}

void TIniFile::EraseSection(std::string_view section) {
  for (size_t h = FindSection(section); h != npos; h = FindSection(section)) {
    lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(h),
                 lines_.begin() + static_cast<std::ptrdiff_t>(SectionEnd(h)));
    dirty_ = true;
  }
}

std::string TIniFile::Text() const { return (bom_ ? std::string(kUtf8Bom) : std::string()) + JoinLines(lines_); }

void TIniFile::UpdateFile() {
  if (!dirty_ || path_.empty()) return;
  WriteFileAtomic(path_, Text());
  dirty_ = false;
}

}  // namespace pelmo
