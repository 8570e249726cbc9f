#pragma once
// An INI profile with the platform's usual rules: "[section]" lines open a
// section, "key=value" lines hold values; section and key names are compared
// without regard to case and with surrounding blanks ignored; a missing key
// gives the caller's default; integers are decimal; booleans are integers,
// any value but 0 being true. The file is read whole on construction, changed
// in memory, and rewritten whole (CR LF lines) by UpdateFile. Lines the
// program does not know (comments, other sections) are kept as they are.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pelmo {

class TIniFile {
 public:
  // Reads the file; a missing or unreadable file is an empty profile.
  explicit TIniFile(std::string path);

  // A profile over the given text, not bound to a file (UpdateFile then
  // does nothing).
  static TIniFile FromText(std::string_view text);

  const std::string& Path() const { return path_; }

  std::string ReadString(std::string_view section, std::string_view key, std::string_view def) const;
  std::int32_t ReadInteger(std::string_view section, std::string_view key, std::int32_t def) const;
  bool ReadBool(std::string_view section, std::string_view key, bool def) const;
  bool ValueExists(std::string_view section, std::string_view key) const;

  // Section names in file order, and the key names of one section.
  std::vector<std::string> ReadSections() const;
  std::vector<std::string> ReadSection(std::string_view section) const;

  // CR and LF in a value are written as blanks: a value is one line.
  void WriteString(std::string_view section, std::string_view key, std::string_view value);
  void WriteInteger(std::string_view section, std::string_view key, std::int64_t value);
  void WriteBool(std::string_view section, std::string_view key, bool value);
  void EraseSection(std::string_view section);

  // The profile as file bytes.
  std::string Text() const;

  // Rewrites the file whole (atomically) when anything was written.
  // Throws TFileError when the file cannot be written.
  void UpdateFile();

 private:
  TIniFile() = default;

  // Index of the first header line of the section, or npos.
  size_t FindSection(std::string_view section) const;
  // One past the last line of the section that starts at header index h.
  size_t SectionEnd(size_t h) const;
  size_t FindKey(size_t header, std::string_view key) const;

  std::string path_;
  void SetText(std::string_view text);

  std::vector<std::string> lines_;
  bool bom_ = false;  // the file began with a UTF-8 byte-order mark
  bool dirty_ = false;
};

// Parses a decimal 32-bit integer (optional sign, blanks around ignored);
// anything else gives def.
std::int32_t StrToIntDef(std::string_view text, std::int32_t def);

}  // namespace pelmo
