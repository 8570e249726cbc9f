#pragma once
// The message object: a header (every field kept with its text as it came,
// in arrival order) and a body, read from and written to the stored form in
// which a message travels in a POP3 or SMTP session (RFC 1939 §3: CR LF
// lines, dot-stuffing, a final "." line).
//
// In raw mode the body is kept line for line as read. Otherwise a MIME
// message (RFC 2045-2049) is split into its leaf parts: text parts with
// their decoded lines and attachments with a decoded copy in a temporary
// file "Ind*.tmp". Saving a raw-mode message gives back the bytes it was
// loaded from (in CR LF form), so the same header always gives the same
// header text.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/DateTime.h"
#include "platform/TextLines.h"
#include "protocol/HeaderFields.h"

namespace pelmo {

struct THeaderField {
  std::string Name;  // before the colon, trailing blanks removed; empty for a line that is no field
  std::string Text;  // the whole field as written: name, colon, value and continuation
                     // lines joined by CR LF, no final line end
  // The value after the colon, unfolded, with surrounding blanks removed.
  std::string Value() const;
};

enum class TPartKind { Text, Attachment };

struct TMessagePart {
  TPartKind Kind = TPartKind::Text;
  std::vector<THeaderField> Fields;  // the part's own header
  TContentType ContentType;          // text/plain when the part has none
  std::string Disposition;           // "attachment", "inline" or ""
  std::string FileName;              // display name (UTF-8); may be empty
  std::vector<std::string> Body;     // a text part: its decoded lines
  std::string StoredFile;            // an attachment: its decoded copy
  std::int64_t DecodedSize = 0;      // an attachment: bytes in StoredFile
  std::vector<std::string> RawLines; // the part's body as it stood in the message
};

class TMailMessage {
 public:
  TMailMessage() = default;
  ~TMailMessage();  // deletes the decoded copies of its attachments
  TMailMessage(const TMailMessage&) = delete;
  TMailMessage& operator=(const TMailMessage&) = delete;
  TMailMessage(TMailMessage&& other) noexcept;
  TMailMessage& operator=(TMailMessage&& other) noexcept;

  // RFC 5322 text (CR LF or LF line ends), no dot-stuffing, no terminator.
  void Parse(std::string_view text, bool headersOnly = false);
  // The stored form: with its final "." line, a line that starts with ".."
  // loses one dot; a text without it (a file copied in by hand) is read as
  // plain message text.
  void LoadFromStoredText(std::string_view text, bool headersOnly = false);
  // Throws FileError when the file cannot be read.
  void LoadFromFile(const std::string& path, bool headersOnly = false);

  // The stored form: every line ended by CR LF, lines that begin with "."
  // get one more, then the "." line.
  std::string SaveToStoredText() const;
  // Replaces the file atomically. Throws FileError.
  void SaveToFile(const std::string& path) const;
  // The RFC 5322 text: header, empty line, body (CR LF line ends).
  std::string Text() const;
  // The same as lines.
  std::vector<std::string> Lines() const;

  void Clear();
  bool Empty() const { return Fields.empty() && Body.empty() && Parts.empty(); }

  // Header fields, compared without regard to ASCII case.
  const THeaderField* FindField(std::string_view name) const;
  std::string FieldValue(std::string_view name) const;  // "" when absent
  // Replaces the first field of that name (its later repeats stay) or
  // appends the field. The value is folded at blanks to keep lines short.
  void SetField(std::string_view name, std::string_view value);
  void RemoveFields(std::string_view name);

  // Values of the modelled fields, decoded for display (UTF-8).
  TMailAddress From() const;
  TMailAddress Sender() const;
  std::vector<TMailAddress> To() const;
  std::vector<TMailAddress> Cc() const;
  std::vector<TMailAddress> Bcc() const;
  std::vector<TMailAddress> ReplyTo() const;
  std::string Subject() const;
  std::string Organization() const;
  std::string References() const;
  std::string MessageId() const;
  std::string MimeVersion() const;
  std::string XPriority() const;
  std::string DispositionNotificationTo() const;
  TContentType ContentType() const;                 // text/plain when absent or unreadable
  std::string ContentTransferEncoding() const;      // lower case, "7bit" when absent
  // Local time; 0 when the Date field is missing or unreadable.
  TDateTime Date() const;

  bool RawMode = false;
  std::vector<THeaderField> Fields;
  std::vector<std::string> Body;
  std::vector<TMessagePart> Parts;  // only when not in raw mode

 private:
  void ParseLines(std::vector<std::string_view>& lines, bool headersOnly);
  void DecodeMime();
  void DeleteTempFiles();
};

}  // namespace pelmo
