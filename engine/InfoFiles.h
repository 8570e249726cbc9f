#pragma once
// TInfoFile: the small INI-like file that holds an account's settings
// (options.ini). Unlike the global profile it matches headers and keys
// literally: a section starts at a line equal to "[name]" (case ignored) and
// ends before the next line that starts with "["; a key line starts with
// "key=" (case ignored, no blanks before "="), and the value is the rest of
// the line as it stands.

#include <string>
#include <string_view>
#include <vector>

namespace pelmo {

// The value of the first matching key line in any matching section, or
// false when there is none.
bool FindInfoValue(const std::vector<std::string>& lines, std::string_view section, std::string_view key,
                   std::string& value);

// Sets the key in the first matching section: the first key line is
// replaced and later ones of the same key in that section dropped, or the
// line is added as the section's last line; a missing section is appended
// after one empty line. Exactly one key line of the key is left in the
// section. CR and LF in the value become blanks, so a value cannot add lines.
void SetInfoValue(std::vector<std::string>& lines, std::string_view section, std::string_view key,
                  std::string_view value);

class TInfoFile {
 public:
  explicit TInfoFile(std::string path);
  TInfoFile(const TInfoFile&) = delete;
  TInfoFile& operator=(const TInfoFile&) = delete;

  const std::string& Path() const { return path_; }

  // Creates the file empty when it is missing; without a match gives def.
  std::string ReadString(std::string_view section, std::string_view key, std::string_view def);
  // Only the byte after "=" counts: "0" is false, another digit true,
  // anything else (an empty value too) gives def.
  bool ReadBool(std::string_view section, std::string_view key, bool def);

  // Each write replaces the whole file atomically (old or new file, never
  // half of one). Between BeginUpdate and EndUpdate the writes collect in
  // memory and EndUpdate replaces the file once; an update left open by an
  // exception is abandoned, never half-applied. Throws TFileError.
  void WriteString(std::string_view section, std::string_view key, std::string_view value);
  void WriteBool(std::string_view section, std::string_view key, bool value);

  void BeginUpdate();
  void EndUpdate();

 private:
  std::vector<std::string> Lines();
  void Store(std::vector<std::string> lines);

  std::string path_;
  int updating_ = 0;
  bool dirty_ = false;
  std::vector<std::string> pending_;  // the lines while updating
};

}  // namespace pelmo
