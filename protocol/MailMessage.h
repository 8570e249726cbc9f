#pragma once
// The message object: a header (every field kept with its text as it came,
// in arrival order) and a body kept as its bytes, read from and written to
// the stored form in which a message travels in a POP3 or SMTP session
// (RFC 1939 §3: CR LF lines, dot-stuffing, a final "." line).
//
// The bytes are the only state: saving gives back what was loaded (in CR LF
// form) with the header edits made through SetField and RemoveFields, and
// nothing else. The MIME structure (RFC 2045-2049) is a view computed on
// request: Parts() walks the body and hands out each leaf part with its raw
// bytes; decoding happens only when a part is asked for its content.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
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

// A temporary file "Ind*.tmp" holding a decoded attachment, deleted when its
// owner goes. An owner rather than a bare path: the content may be large or
// private, and a path handed out bare is left behind by the first exception
// between its making and its deletion. A caller that passes the file on to
// something that outlives the owner (a viewer opened on it) takes the path
// with Release(); the engine sweeps what is left at shut-down.
class TTempFile {
 public:
  TTempFile() = default;
  explicit TTempFile(std::string path) : path_(std::move(path)) {}
  ~TTempFile();
  TTempFile(const TTempFile&) = delete;
  TTempFile& operator=(const TTempFile&) = delete;
  TTempFile(TTempFile&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TTempFile& operator=(TTempFile&& other) noexcept;

  const std::string& Path() const { return path_; }
  // The path, no longer owned: the file stays.
  std::string Release();

 private:
  std::string path_;
};

enum class TPartKind { Text, Attachment };

// One leaf of a message's MIME tree, as it stands in the message.
struct TMessagePart {
  TPartKind Kind = TPartKind::Text;
  std::vector<THeaderField> Fields;  // the part's own header (a single-part message: its Content- fields)
  TContentType ContentType;          // text/plain when the part has none
  std::string Disposition;           // "attachment", "inline" or ""
  std::string FileName;              // display name (UTF-8); may be empty
  std::string TransferEncoding;      // lower case, as written; "" when none is given
  // The part's body lines as they stand in the message, each ended by CR LF.
  std::string RawBody;

  // The content with the transfer encoding undone (RFC 2045 §6). The line
  // end before the next boundary belongs to the boundary (RFC 2046 §5.1.1),
  // so the last line brings none.
  std::string DecodedBytes() const;
  // The decoded content as lines (bytes in the part's charset).
  std::vector<std::string> TextLines() const;
  // The decoded content in a new temporary file. Throws TFileError.
  TTempFile SaveToTempFile() const;
};

class TMailMessage {
 public:
  TMailMessage() = default;
  // Not copied by accident: a message may be large.
  TMailMessage(const TMailMessage&) = delete;
  TMailMessage& operator=(const TMailMessage&) = delete;
  TMailMessage(TMailMessage&&) noexcept = default;
  TMailMessage& operator=(TMailMessage&&) noexcept = default;

  // RFC 5322 text (CR LF or LF line ends), no dot-stuffing, no terminator.
  void Parse(std::string_view text, bool headersOnly = false);
  // The stored form: with its final "." line, a line that starts with ".."
  // loses one dot; a text without it (a file copied in by hand) is read as
  // plain message text.
  void LoadFromStoredText(std::string_view text, bool headersOnly = false);
  // Throws TFileError when the file cannot be read.
  void LoadFromFile(const std::string& path, bool headersOnly = false);

  // The stored form: every line ended by CR LF, lines that begin with "."
  // get one more, then the "." line.
  std::string SaveToStoredText() const;
  // Replaces the file atomically. Throws TFileError.
  void SaveToFile(const std::string& path) const;
  // The RFC 5322 text: header, empty line, body (CR LF line ends).
  std::string Text() const;
  // The same as lines.
  std::vector<std::string> Lines() const;

  void Clear();
  bool Empty() const { return Fields.empty() && body_.empty(); }

  // The body: its lines as read, each ended by CR LF.
  const std::string& Body() const { return body_; }
  // Replaces the body with the lines of text (CR LF or LF line ends).
  void SetBody(std::string_view text);

  // The leaf parts of the MIME tree in order, nested multiparts walked;
  // a single-part message is one part. Computed on each call.
  std::vector<TMessagePart> Parts() const;
  // The lines before the first boundary of a multipart message (each ended
  // by CR LF); empty for a single-part message.
  std::string Preamble() const;

  // Header fields, compared without regard to ASCII case.
  const THeaderField* FindField(std::string_view name) const;
  std::string FieldValue(std::string_view name) const;  // "" when absent
  // Replaces the first field of that name (its later repeats stay) or
  // appends the field. The value is folded at blanks to keep lines short.
  void SetField(std::string_view name, std::string_view value);
  void RemoveFields(std::string_view name);
  // Puts a one-line field in before Fields[index] (at the end past the last
  // one), as parsing the text with that line there would hold it.
  void InsertFieldLine(size_t index, std::string_view line);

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

  std::vector<THeaderField> Fields;

 private:
  void ParseLines(const std::vector<std::string_view>& lines, bool headersOnly);

  std::string body_;
};

}  // namespace pelmo
