#include "MailMessage.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/AsciiText.h"
#include "platform/FileDescriptor.h"
#include "platform/Files.h"
#include "platform/TextLines.h"
#include "protocol/MimeCodecs.h"
#include "protocol/TransferForm.h"

namespace pelmo {

namespace {

constexpr int kMaxMimeDepth = 20;  // nesting beyond this is kept as one part

bool IsWsp(char c) { return c == ' ' || c == '\t'; }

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

// The bytes of lines[from, to), each ended by CR LF. The lines are views
// into one CR LF text, so they stand next to each other.
std::string RawLines(const std::vector<std::string_view>& lines, size_t from, size_t to) {
  if (from >= to) return std::string();
  const char* begin = lines[from].data();
  const char* end = lines[to - 1].data() + lines[to - 1].size() + kCrLf.size();
  return std::string(begin, static_cast<size_t>(end - begin));
}

// Appends lines[from...], each followed by CR LF.
void AppendBodyLines(std::string& body, const std::vector<std::string_view>& lines, size_t from) {
  size_t total = 0;
  for (size_t i = from; i < lines.size(); ++i) total += lines[i].size() + kCrLf.size();
  body.reserve(total);
  for (size_t i = from; i < lines.size(); ++i) {
    body += lines[i];
    body += kCrLf;
  }
}

// Calls line(view) for each line of a body (every line ended by CR LF).
template <class F>
void ForEachBodyLine(std::string_view body, F&& line) {
  size_t pos = 0;
  while (pos < body.size()) {
    const size_t end = body.find(kCrLf, pos);
    if (end == std::string_view::npos) {  // cannot happen: the body ends every line
      line(body.substr(pos));
      return;
    }
    line(body.substr(pos, end - pos));
    pos = end + kCrLf.size();
  }
}

std::string WriteTempFile(const std::string& bytes) {
  std::string path = TempFolder() + "IndXXXXXX.tmp";
  TFileDescriptor fd(::mkstemps(path.data(), 4));
  if (!fd.Valid()) throw TFileError("Cannot create a temporary file in " + TempFolder());
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.Get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || (done + static_cast<size_t>(n) == bytes.size() && !fd.Close())) {
      fd.Reset();
      ::unlink(path.c_str());
      throw TFileError("Cannot write the temporary file " + path);
    }
    done += static_cast<size_t>(n);
  }
  return path;
}

// Does line open (or close) a part of the multipart body with this
// boundary? RFC 2046 §5.1.1: "--" boundary, optionally "--", then blanks.
enum class TBoundaryLine { None, Open, Close };
TBoundaryLine CheckBoundary(std::string_view line, std::string_view boundary) {
  if (line.size() < boundary.size() + 2 || line[0] != '-' || line[1] != '-' ||
      line.substr(2, boundary.size()) != boundary)
    return TBoundaryLine::None;
  std::string_view rest = line.substr(2 + boundary.size());
  TBoundaryLine kind = TBoundaryLine::Open;
  if (rest.size() >= 2 && rest[0] == '-' && rest[1] == '-') {
    kind = TBoundaryLine::Close;
    rest.remove_prefix(2);
  }
  for (const char c : rest)
    if (!IsWsp(c)) return TBoundaryLine::None;
  return kind;
}

TContentType TypeOrPlainText(const std::vector<THeaderField>& fields) {
  TContentType type = ParseContentType(ValueOf(fields, "Content-Type"));
  if (type.Type.empty()) type = ParseContentType("text/plain");
  return type;
}

// The boundary of an entity whose body is walked as a multipart (RFC 2046
// §5.1), or "" for a leaf. Nesting beyond the cap is kept as one part.
std::string MultipartBoundary(const TContentType& type, int depth) {
  if (type.Type != "multipart" || depth >= kMaxMimeDepth) return std::string();
  return type.Param("boundary");
}

// The first line at or after from that is a boundary line of this boundary.
size_t FindBoundary(const std::vector<std::string_view>& lines, size_t from, size_t to, std::string_view boundary) {
  while (from < to && CheckBoundary(lines[from], boundary) == TBoundaryLine::None) ++from;
  return from;
}

// Collects the leaf parts of an entity over lines[from, to) of the body.
// The preamble and epilogue of each multipart carry nothing to show; they
// stay in the message's bytes.
struct TMimeWalker {
  std::vector<TMessagePart>& parts;

  void Entity(const std::vector<THeaderField>& fields, const std::vector<std::string_view>& lines, size_t from,
              size_t to, int depth, bool topLevel) {
    TContentType type = TypeOrPlainText(fields);
    const std::string boundary = MultipartBoundary(type, depth);
    if (!boundary.empty()) {
      Multipart(lines, from, to, boundary, depth);
      return;
    }
    Leaf(fields, std::move(type), lines, from, to, topLevel);
  }

  void Multipart(const std::vector<std::string_view>& lines, size_t from, size_t to, const std::string& boundary,
                 int depth) {
    size_t i = FindBoundary(lines, from, to, boundary);
    while (i < to && CheckBoundary(lines[i], boundary) == TBoundaryLine::Open) {
      const size_t start = i + 1;
      const size_t end = FindBoundary(lines, start, to, boundary);
      std::vector<THeaderField> fields;
      const size_t bodyStart = std::min(ParseHeaderBlock(lines, start, fields), end);
      Entity(fields, lines, bodyStart, end, depth + 1, false);
      i = end;
    }
    // A missing closing boundary ends the last part at the end of the text.
  }

  void Leaf(const std::vector<THeaderField>& fields, TContentType type, const std::vector<std::string_view>& lines,
            size_t from, size_t to, bool topLevel) {
    TMessagePart part;
    part.TransferEncoding = AsciiLower(TrimBlanks(ValueOf(fields, "Content-Transfer-Encoding")));
    const TContentType disposition = ParseContentDisposition(ValueOf(fields, "Content-Disposition"));
    part.FileName = disposition.Param("filename");
    if (part.FileName.empty()) part.FileName = type.Param("name");
    part.Disposition = disposition.Type;
    const bool isText = type.Type == "text" && disposition.Type != "attachment" &&
                        (part.FileName.empty() || disposition.Type == "inline");
    part.Kind = isText ? TPartKind::Text : TPartKind::Attachment;
    part.ContentType = std::move(type);
    part.RawBody = RawLines(lines, from, to);
    if (topLevel) {
      // A single-part message: the part's header is the message's MIME fields.
      for (const auto& f : fields)
        if (f.Name.size() > 8 && StartsWithAscii(f.Name, "Content-")) part.Fields.push_back(f);
    } else {
      part.Fields = fields;
    }
    parts.push_back(std::move(part));
  }
};

}  // namespace

std::string THeaderField::Value() const {
  const size_t colon = Text.find(':');
  if (Name.empty() || colon == std::string::npos) return std::string();
  return std::string(TrimBlanks(UnfoldHeaderValue(std::string_view(Text).substr(colon + 1))));
}

TTempFile::~TTempFile() {
  if (!path_.empty()) DeleteFileIfExists(path_);
}

TTempFile& TTempFile::operator=(TTempFile&& other) noexcept {
  if (this != &other) {
    if (!path_.empty()) DeleteFileIfExists(path_);
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

std::string TTempFile::Release() {
  std::string path = std::move(path_);
  path_.clear();
  return path;
}

std::string TMessagePart::DecodedBytes() const {
  std::string_view encoded = RawBody;
  if (encoded.size() >= kCrLf.size()) encoded.remove_suffix(kCrLf.size());
  if (TransferEncoding == "base64") return DecodeBase64(encoded);
  if (TransferEncoding == "quoted-printable") return DecodeQuotedPrintable(encoded);
  return std::string(encoded);
}

std::vector<std::string> TMessagePart::TextLines() const {
  const std::string decoded = DecodedBytes();
  std::vector<std::string> out;
  for (const auto line : SplitMessageLines(decoded)) out.emplace_back(line);
  return out;
}

TTempFile TMessagePart::SaveToTempFile() const { return TTempFile(WriteTempFile(DecodedBytes())); }

void TMailMessage::Clear() {
  // Swapped out, not cleared: a cleared string or vector keeps its room.
  // Stored items are cleared after use so that they hold nothing.
  std::vector<THeaderField>().swap(Fields);
  std::string().swap(body_);
}

void TMailMessage::Parse(std::string_view text, bool headersOnly) {
  ParseLines(SplitMessageLines(text), headersOnly);
}

void TMailMessage::LoadFromStoredText(std::string_view text, bool headersOnly) {
  // Without the "." line the text is no transfer form (a file copied in by
  // hand): it is taken as it stands, and saving stuffs and terminates it.
  TTransferLines transfer = SplitTransferLines(text);
  if (transfer.Stuffed)
    for (auto& line : transfer.Lines) line = UnstuffLine(line);
  ParseLines(transfer.Lines, headersOnly);
}

void TMailMessage::LoadFromFile(const std::string& path, bool headersOnly) {
  auto bytes = ReadFileBytes(path);
  if (!bytes) throw TFileError("Cannot read message file " + path);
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

// The lines may point into this message's own bytes (a message parsed from
// its own body, say): the new state is built aside and only then swapped in.
void TMailMessage::ParseLines(const std::vector<std::string_view>& lines, bool headersOnly) {
  std::vector<THeaderField> fields;
  std::string body;
  const size_t bodyStart = ParseHeaderBlock(lines, 0, fields);
  if (!headersOnly) AppendBodyLines(body, lines, bodyStart);
  Fields.swap(fields);
  body_.swap(body);
}

void TMailMessage::SetBody(std::string_view text) {
  std::string body;
  AppendBodyLines(body, SplitMessageLines(text), 0);
  body_.swap(body);
}

std::vector<TMessagePart> TMailMessage::Parts() const {
  std::vector<TMessagePart> parts;
  const auto lines = SplitMessageLines(body_);
  TMimeWalker{parts}.Entity(Fields, lines, 0, lines.size(), 0, true);
  return parts;
}

std::string TMailMessage::Preamble() const {
  const std::string boundary = MultipartBoundary(TypeOrPlainText(Fields), 0);
  if (boundary.empty()) return std::string();
  const auto lines = SplitMessageLines(body_);
  return RawLines(lines, 0, FindBoundary(lines, 0, lines.size(), boundary));
}

std::string TMailMessage::SaveToStoredText() const {
  size_t size = body_.size() + body_.size() / 32 + kCrLf.size() + kTransferEnd.size();
  for (const auto& f : Fields) size += f.Text.size() + kCrLf.size() + 1;
  std::string out;
  out.reserve(size);
  for (const auto& f : Fields) AppendTransferLine(out, f.Text);
  out += kCrLf;
  ForEachBodyLine(body_, [&](std::string_view line) { AppendTransferLine(out, line); });
  out += kTransferEnd;
  return out;
}

void TMailMessage::SaveToFile(const std::string& path) const { WriteFileAtomic(path, SaveToStoredText()); }

std::string TMailMessage::Text() const {
  size_t size = body_.size() + kCrLf.size();
  for (const auto& f : Fields) size += f.Text.size() + kCrLf.size();
  std::string out;
  out.reserve(size);
  for (const auto& f : Fields) {
    out += f.Text;
    out += kCrLf;
  }
  out += kCrLf;
  out += body_;
  return out;
}

std::vector<std::string> TMailMessage::Lines() const {
  std::vector<std::string> out;
  out.reserve(Fields.size() + 1 + body_.size() / 40);
  for (const auto& f : Fields) out.push_back(f.Text);
  out.emplace_back();
  ForEachBodyLine(body_, [&](std::string_view line) { out.emplace_back(line); });
  return out;
}

const THeaderField* TMailMessage::FindField(std::string_view name) const { return Find(Fields, name); }

std::string TMailMessage::FieldValue(std::string_view name) const { return ValueOf(Fields, name); }

void TMailMessage::InsertFieldLine(size_t index, std::string_view line) {
  Fields.insert(Fields.begin() + static_cast<std::ptrdiff_t>(std::min(index, Fields.size())), StartField(line));
}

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
  const std::string v = AsciiLower(TrimBlanks(FieldValue("Content-Transfer-Encoding")));
  return v.empty() ? "7bit" : v;
}

TDateTime TMailMessage::Date() const {
  const auto date = ParseMailDate(FieldValue("Date"));
  return date ? UnixToLocal(date->UnixSeconds) : 0.0;
}

}  // namespace pelmo
