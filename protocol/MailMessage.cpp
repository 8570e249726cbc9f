#include "MailMessage.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>

#include "platform/Files.h"
#include "platform/TextLines.h"
#include "protocol/MimeCodecs.h"

namespace pelmo {

namespace {

constexpr int kMaxMimeDepth = 20;  // nesting beyond this is kept as one part

bool IsWsp(char c) { return c == ' ' || c == '\t'; }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// RFC 5322 §2.2: a field name is printable ASCII without colon; the obsolete
// syntax allows blanks before the colon.
THeaderField StartField(std::string_view line) {
  THeaderField f;
  f.Text = std::string(line);
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return f;
  std::string_view name = line.substr(0, colon);
  while (!name.empty() && IsWsp(name.back())) name.remove_suffix(1);
  if (name.empty()) return f;
  for (const char c : name)
    if (static_cast<unsigned char>(c) <= 32 || static_cast<unsigned char>(c) >= 127) return f;
  f.Name = std::string(name);
  return f;
}

// Reads header fields from lines[pos...] up to the empty line, which is
// consumed; returns the position after it.
size_t ParseHeaderBlock(const std::vector<std::string_view>& lines, size_t pos, std::vector<THeaderField>& fields) {
  for (; pos < lines.size(); ++pos) {
    const std::string_view line = lines[pos];
    if (line.empty()) return pos + 1;
    if (IsWsp(line.front()) && !fields.empty()) {
      fields.back().Text += kCrLf;
      fields.back().Text += line;
    } else {
      fields.push_back(StartField(line));
    }
  }
  return pos;
}

const THeaderField* Find(const std::vector<THeaderField>& fields, std::string_view name) {
  for (const auto& f : fields)
    if (SameTextAscii(f.Name, name)) return &f;
  return nullptr;
}

std::string ValueOf(const std::vector<THeaderField>& fields, std::string_view name) {
  const THeaderField* f = Find(fields, name);
  return f ? f->Value() : std::string();
}

std::string JoinCrLf(const std::vector<std::string_view>& lines, size_t from, size_t to) {
  size_t total = 0;
  for (size_t i = from; i < to; ++i) total += lines[i].size() + 2;
  std::string out;
  out.reserve(total);
  for (size_t i = from; i < to; ++i) {
    out += lines[i];
    if (i + 1 < to) out += kCrLf;
  }
  return out;
}

std::vector<std::string> ToStrings(const std::vector<std::string_view>& lines, size_t from, size_t to) {
  std::vector<std::string> out;
  out.reserve(to > from ? to - from : 0);
  for (size_t i = from; i < to; ++i) out.emplace_back(lines[i]);
  return out;
}

std::vector<std::string> SplitDecoded(std::string_view text) {
  std::vector<std::string> out;
  for (const auto line : SplitMessageLines(text)) out.emplace_back(line);
  return out;
}

// The decoded body of a leaf part (RFC 2045 §6).
std::string DecodeBody(std::string_view encoded, std::string_view transferEncoding) {
  if (transferEncoding == "base64") return DecodeBase64(encoded);
  if (transferEncoding == "quoted-printable") return DecodeQuotedPrintable(encoded);
  return std::string(encoded);
}

std::string WriteTempFile(const std::string& bytes) {
  std::string path = TempFolder() + "IndXXXXXX.tmp";
  const int fd = ::mkstemps(path.data(), 4);
  if (fd < 0) throw FileError("Cannot create a temporary file in " + TempFolder());
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      ::close(fd);
      ::unlink(path.c_str());
      throw FileError("Cannot write the temporary file " + path);
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return path;
}

// Does line open (or close) a part of the multipart body with this
// boundary? RFC 2046 §5.1.1: "--" boundary, optionally "--", then blanks.
enum class BoundaryLine { None, Open, Close };
BoundaryLine CheckBoundary(std::string_view line, std::string_view boundary) {
  if (line.size() < boundary.size() + 2 || line[0] != '-' || line[1] != '-' ||
      line.substr(2, boundary.size()) != boundary)
    return BoundaryLine::None;
  std::string_view rest = line.substr(2 + boundary.size());
  BoundaryLine kind = BoundaryLine::Open;
  if (rest.size() >= 2 && rest[0] == '-' && rest[1] == '-') {
    kind = BoundaryLine::Close;
    rest.remove_prefix(2);
  }
  for (const char c : rest)
    if (!IsWsp(c)) return BoundaryLine::None;
  return kind;
}

struct MimeWalker {
  std::vector<TMessagePart>& parts;
  std::vector<std::string>* preamble;  // the top level's body, or null below it

  void Entity(std::vector<THeaderField> fields, const std::vector<std::string_view>& lines, size_t from, size_t to,
              int depth, bool topLevel) {
    TContentType type = ParseContentType(ValueOf(fields, "Content-Type"));
    if (type.Type.empty()) type = ParseContentType("text/plain");
    const std::string boundary = type.Param("boundary");
    if (type.Type == "multipart" && !boundary.empty() && depth < kMaxMimeDepth) {
      Multipart(lines, from, to, boundary, depth, topLevel);
      return;
    }
    Leaf(std::move(fields), std::move(type), lines, from, to, topLevel);
  }

  void Multipart(const std::vector<std::string_view>& lines, size_t from, size_t to, const std::string& boundary,
                 int depth, bool topLevel) {
    size_t i = from;
    while (i < to && CheckBoundary(lines[i], boundary) == BoundaryLine::None) ++i;
    if (topLevel && preamble) *preamble = ToStrings(lines, from, i);
    while (i < to && CheckBoundary(lines[i], boundary) == BoundaryLine::Open) {
      size_t start = i + 1;
      size_t end = start;
      while (end < to && CheckBoundary(lines[end], boundary) == BoundaryLine::None) ++end;
      std::vector<THeaderField> fields;
      const size_t bodyStart = std::min(ParseHeaderBlock(lines, start, fields), end);
      Entity(std::move(fields), lines, bodyStart, end, depth + 1, false);
      i = end;
    }
    // A missing closing boundary ends the last part at the end of the text;
    // the epilogue after the closing one carries nothing to show.
  }

  void Leaf(std::vector<THeaderField> fields, TContentType type, const std::vector<std::string_view>& lines,
            size_t from, size_t to, bool topLevel) {
    const std::string encoding = Lower(TrimBlanks(ValueOf(fields, "Content-Transfer-Encoding")));
    const TContentType disposition = ParseContentDisposition(ValueOf(fields, "Content-Disposition"));
    std::string fileName = disposition.Param("filename");
    if (fileName.empty()) fileName = type.Param("name");
    const bool isText = type.Type == "text" && disposition.Type != "attachment" &&
                        (fileName.empty() || disposition.Type == "inline");
    const std::string decoded = DecodeBody(JoinCrLf(lines, from, to), encoding);

    if (isText && topLevel && preamble) {
      *preamble = SplitDecoded(decoded);
      return;
    }
    TMessagePart part;
    part.ContentType = std::move(type);
    part.Disposition = disposition.Type;
    part.FileName = std::move(fileName);
    part.RawLines = ToStrings(lines, from, to);
    if (isText) {
      part.Kind = TPartKind::Text;
      part.Body = SplitDecoded(decoded);
    } else {
      part.Kind = TPartKind::Attachment;
      part.StoredFile = WriteTempFile(decoded);
      part.DecodedSize = static_cast<std::int64_t>(decoded.size());
    }
    if (topLevel) {
      // A single-part message that is itself an attachment: the part gets
      // the message's MIME fields.
      for (const auto& f : fields)
        if (f.Name.size() > 8 && SameTextAscii(std::string_view(f.Name).substr(0, 8), "Content-"))
          part.Fields.push_back(f);
    } else {
      part.Fields = std::move(fields);
    }
    parts.push_back(std::move(part));
  }
};

void AppendLine(std::string& out, std::string_view line, bool stuff) {
  if (stuff && !line.empty() && line.front() == '.') out += '.';
  out += line;
  out += kCrLf;
}

// Writes header, empty line and body; dot-stuffed when stuff is set.
template <class Out>
void WriteMessage(const TMailMessage& m, Out&& line) {
  for (const auto& f : m.Fields) line(f.Text);
  line(std::string_view());
  for (const auto& b : m.Body) line(b);
  if (m.RawMode || m.Parts.empty()) return;

  const TContentType type = m.ContentType();
  const std::string boundary = type.Param("boundary");
  auto partBody = [&](const TMessagePart& p) {
    if (!p.RawLines.empty() || p.Kind == TPartKind::Attachment)
      for (const auto& r : p.RawLines) line(r);
    else
      for (const auto& b : p.Body) line(b);
  };
  if (type.Type != "multipart" || boundary.empty()) {
    for (const auto& p : m.Parts) partBody(p);
    return;
  }
  for (const auto& p : m.Parts) {
    line("--" + boundary);
    for (const auto& f : p.Fields) line(f.Text);
    line(std::string_view());
    partBody(p);
  }
  line("--" + boundary + "--");
}

}  // namespace

std::string THeaderField::Value() const {
  const size_t colon = Text.find(':');
  if (Name.empty() || colon == std::string::npos) return std::string();
  return std::string(TrimBlanks(UnfoldHeaderValue(std::string_view(Text).substr(colon + 1))));
}

TMailMessage::~TMailMessage() { DeleteTempFiles(); }

TMailMessage::TMailMessage(TMailMessage&& other) noexcept
    : RawMode(other.RawMode),
      Fields(std::move(other.Fields)),
      Body(std::move(other.Body)),
      Parts(std::move(other.Parts)) {
  other.Parts.clear();
}

TMailMessage& TMailMessage::operator=(TMailMessage&& other) noexcept {
  if (this != &other) {
    DeleteTempFiles();
    RawMode = other.RawMode;
    Fields = std::move(other.Fields);
    Body = std::move(other.Body);
    Parts = std::move(other.Parts);
    other.Parts.clear();
  }
  return *this;
}

void TMailMessage::DeleteTempFiles() {
  for (const auto& p : Parts)
    if (!p.StoredFile.empty()) DeleteFileIfExists(p.StoredFile);
}

void TMailMessage::Clear() {
  DeleteTempFiles();
  // Swapped out, not cleared: a cleared vector keeps its room, and the room
  // of a long body's lines is as big as the text of a short message. Stored
  // items are cleared after use so that they hold nothing.
  std::vector<THeaderField>().swap(Fields);
  std::vector<std::string>().swap(Body);
  std::vector<TMessagePart>().swap(Parts);
}

void TMailMessage::Parse(std::string_view text, bool headersOnly) {
  auto lines = SplitMessageLines(text);
  ParseLines(lines, headersOnly);
}

void TMailMessage::LoadFromStoredText(std::string_view text, bool headersOnly) {
  auto lines = SplitMessageLines(text);
  // Without the "." line the text is no transfer form (a file copied in by
  // hand): it is taken as it stands, and saving stuffs and terminates it.
  if (!lines.empty() && lines.back() == ".") {
    lines.pop_back();
    // Only a doubled dot can be stuffing; a ".x" line that was never
    // stuffed keeps its dot.
    for (auto& l : lines)
      if (l.size() >= 2 && l[0] == '.' && l[1] == '.') l.remove_prefix(1);
  }
  ParseLines(lines, headersOnly);
}

void TMailMessage::LoadFromFile(const std::string& path, bool headersOnly) {
  auto bytes = ReadFileBytes(path);
  if (!bytes) throw FileError("Cannot read message file " + path);
  if (headersOnly) {
    // Only the header block is wanted: cut the text at the first empty line.
    const size_t crlf = bytes->find("\r\n\r\n");
    const size_t lf = bytes->find("\n\n");
    const size_t cut = std::min(crlf == std::string::npos ? std::string::npos : crlf + 4,
                                lf == std::string::npos ? std::string::npos : lf + 2);
    if (cut != std::string::npos) bytes->resize(cut);
  }
  LoadFromStoredText(*bytes, headersOnly);
}

void TMailMessage::ParseLines(std::vector<std::string_view>& lines, bool headersOnly) {
  Clear();
  const size_t bodyStart = ParseHeaderBlock(lines, 0, Fields);
  if (headersOnly) return;
  if (RawMode) {
    Body = ToStrings(lines, bodyStart, lines.size());
    return;
  }
  MimeWalker walker{Parts, &Body};
  walker.Entity(Fields, lines, bodyStart, lines.size(), 0, true);
}

std::string TMailMessage::SaveToStoredText() const {
  std::string out;
  WriteMessage(*this, [&](std::string_view line) { AppendLine(out, line, true); });
  out += ".\r\n";
  return out;
}

void TMailMessage::SaveToFile(const std::string& path) const { WriteFileAtomic(path, SaveToStoredText()); }

std::string TMailMessage::Text() const {
  std::string out;
  WriteMessage(*this, [&](std::string_view line) { AppendLine(out, line, false); });
  return out;
}

std::vector<std::string> TMailMessage::Lines() const {
  std::vector<std::string> out;
  WriteMessage(*this, [&](std::string_view line) { out.emplace_back(line); });
  return out;
}

const THeaderField* TMailMessage::FindField(std::string_view name) const { return Find(Fields, name); }

std::string TMailMessage::FieldValue(std::string_view name) const { return ValueOf(Fields, name); }

void TMailMessage::SetField(std::string_view name, std::string_view value) {
  // A value is one logical line: line breaks in it become blanks.
  std::string flat(value);
  for (char& c : flat)
    if (c == '\r' || c == '\n') c = ' ';
  // RFC 5322 §2.2.3: fold before a blank where a line would pass 76
  // characters; the blank starts the continuation line.
  std::string text = std::string(name) + ":";
  size_t lineStart = 0;
  size_t pos = 0;
  while (pos < flat.size()) {
    size_t next = flat.find(' ', pos + 1);
    if (next == std::string::npos) next = flat.size();
    std::string_view chunk = std::string_view(flat).substr(pos, next - pos);
    if (pos == 0) {
      text += ' ';
    } else if (text.size() - lineStart + chunk.size() > 76) {
      text += kCrLf;
      lineStart = text.size();
    }
    text += chunk;
    pos = next;
  }
  THeaderField field = StartField(text);
  field.Text = std::move(text);
  for (auto& f : Fields)
    if (SameTextAscii(f.Name, name)) {
      f = std::move(field);
      return;
    }
  Fields.push_back(std::move(field));
}

void TMailMessage::RemoveFields(std::string_view name) {
  Fields.erase(std::remove_if(Fields.begin(), Fields.end(), [&](const THeaderField& f) { return SameTextAscii(f.Name, name); }),
               Fields.end());
}

TMailAddress TMailMessage::From() const {
  auto list = ParseAddressList(FieldValue("From"));
  return list.empty() ? TMailAddress{} : list.front();
}

TMailAddress TMailMessage::Sender() const {
  auto list = ParseAddressList(FieldValue("Sender"));
  return list.empty() ? TMailAddress{} : list.front();
}

std::vector<TMailAddress> TMailMessage::To() const { return ParseAddressList(FieldValue("To")); }
std::vector<TMailAddress> TMailMessage::Cc() const { return ParseAddressList(FieldValue("Cc")); }
std::vector<TMailAddress> TMailMessage::Bcc() const { return ParseAddressList(FieldValue("Bcc")); }
std::vector<TMailAddress> TMailMessage::ReplyTo() const { return ParseAddressList(FieldValue("Reply-To")); }
std::string TMailMessage::Subject() const { return DecodeEncodedWords(FieldValue("Subject")); }
std::string TMailMessage::Organization() const { return DecodeEncodedWords(FieldValue("Organization")); }
std::string TMailMessage::References() const { return FieldValue("References"); }
std::string TMailMessage::MessageId() const { return FieldValue("Message-ID"); }
std::string TMailMessage::MimeVersion() const { return FieldValue("MIME-Version"); }
std::string TMailMessage::XPriority() const { return FieldValue("X-Priority"); }
std::string TMailMessage::DispositionNotificationTo() const { return FieldValue("Disposition-Notification-To"); }

TContentType TMailMessage::ContentType() const {
  TContentType type = ParseContentType(FieldValue("Content-Type"));
  return type.Type.empty() ? ParseContentType("text/plain") : type;
}

std::string TMailMessage::ContentTransferEncoding() const {
  const std::string v = Lower(TrimBlanks(FieldValue("Content-Transfer-Encoding")));
  return v.empty() ? "7bit" : v;
}

TDateTime TMailMessage::Date() const {
  const auto date = ParseMailDate(FieldValue("Date"));
  return date ? UnixToLocal(date->UnixSeconds) : 0.0;
}

}  // namespace pelmo
