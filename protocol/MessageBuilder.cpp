#include "MessageBuilder.h"

#include <algorithm>

#include "platform/AsciiText.h"
#include "platform/DateTime.h"
#include "platform/Guid.h"
#include "platform/TextLines.h"
#include "protocol/MailDate.h"
#include "protocol/MimeCodecs.h"

namespace pelmo {

namespace {

// Lines of the built message stay within this (RFC 5322 §2.1.1 "SHOULD").
constexpr size_t kMaxLine = 78;

bool IsPlainAscii(std::string_view text) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) return false;
  return text.find("=?") == std::string_view::npos;
}

// Encoded words short enough that the first one fits on the line of the
// field's name.
size_t WordLengthAfter(std::string_view fieldName) {
  return std::clamp<size_t>(kMaxLine - 2 - std::min(fieldName.size() + 2, kMaxLine - 2), 30, 75);
}

// RFC 2231 §4: attribute-char, the bytes a parameter value may hold as they
// are in the extended form.
bool IsAttributeChar(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// A parameter ("; name=value") of a structured field. A short ASCII value
// goes in quotes; anything else in the RFC 2231 extended form, split into
// numbered sections (§3) so that the field folds into short lines.
std::string Parameter(std::string_view name, std::string_view value) {
  constexpr size_t kSection = 48;
  bool quotable = value.size() <= kSection;
  for (const char c : value)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E || c == '"' || c == '\\')
      quotable = false;
  if (quotable) return "; " + std::string(name) + "=\"" + std::string(value) + "\"";

  std::vector<std::string> sections(1);
  for (const char c : value) {
    std::string piece;
    const auto b = static_cast<unsigned char>(c);
    if (IsAttributeChar(b)) {
      piece = c;
    } else {
      constexpr char kHex[] = "0123456789ABCDEF";
      piece = {'%', kHex[b >> 4], kHex[b & 0xF]};
    }
    if (sections.back().size() + piece.size() > kSection) sections.emplace_back();
    sections.back() += piece;
  }
  std::string out;
  for (size_t i = 0; i < sections.size(); ++i) {
    out += "; " + std::string(name) + "*";
    if (sections.size() > 1) out += std::to_string(i) + "*";
    out += "=";
    if (i == 0) out += "UTF-8''";
    out += sections[i];
  }
  return out;
}

// The header lines of a body part, folded as a message's own fields are.
std::string PartHeader(const std::vector<std::pair<std::string, std::string>>& fields) {
  TMailMessage header;
  for (const auto& [name, value] : fields) header.SetField(name, value);
  std::string out;
  for (const auto& f : header.Fields) out += f.Text + "\r\n";
  return out;
}

// The text's lines joined by CR LF (no line end after the last), and the
// transfer encoding that carries it in lines of at most 78 characters: 7bit
// when it can go as it is, else quoted-printable, or base64 when so many
// bytes need escaping that it is the shorter (RFC 2045 §6).
struct TEncodedText {
  std::string Encoding;
  std::string Body;  // CR LF lines, each ended
};
TEncodedText EncodeText(std::string_view text) {
  const auto lines = SplitMessageLines(text);
  std::string joined;
  bool sevenBit = true;
  size_t escaped = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += "\r\n";
    joined += lines[i];
    if (lines[i].size() > kMaxLine) sevenBit = false;
    for (const char c : lines[i]) {
      const auto b = static_cast<unsigned char>(c);
      if (b >= 0x80 || b == 0 || b == '\r' || b == '\n') {
        sevenBit = false;
        ++escaped;
      }
    }
  }
  TEncodedText out;
  if (sevenBit) {
    out.Encoding = "7bit";
    out.Body = joined;
  } else if (escaped * 6 < joined.size()) {
    out.Encoding = "quoted-printable";
    out.Body = EncodeQuotedPrintable(joined);
  } else {
    out.Encoding = "base64";
    out.Body = EncodeBase64(joined);
  }
  if (!out.Body.empty()) out.Body += "\r\n";
  return out;
}

std::string NewBoundary() {
  std::string hex;
  for (const char c : NewGuidText())
    if (IsAsciiDigit(c) || IsAsciiAlpha(c)) hex += c;
  // "=_" stands in no base64 or quoted-printable text.
  return "=_Pelmo_" + hex;
}

}  // namespace

void TMessageBuilder::PutField(std::string_view name, std::string value) {
  for (auto& f : fields_)
    if (SameTextAscii(f.Name, name)) {
      f.Value = std::move(value);
      return;
    }
  fields_.push_back({std::string(name), std::move(value)});
}

void TMessageBuilder::SetField(std::string_view name, std::string_view value) {
  PutField(name, EncodeEncodedWords(value, WordLengthAfter(name)));
}

void TMessageBuilder::SetAddresses(std::string_view name, const std::vector<TMailAddress>& addresses) {
  std::string value;
  for (const auto& a : addresses) {
    if (!value.empty()) value += ", ";
    if (a.Name.empty() || IsPlainAscii(a.Name)) {
      value += FormatAddress(a);
    } else {
      // RFC 2047 §5 (3): a display name as encoded words, whole.
      value += EncodeWord(a.Name, WordLengthAfter(name));
      value += " <" + FormatAddress({std::string(), a.Address}) + ">";
    }
  }
  PutField(name, std::move(value));
}

void TMessageBuilder::SetText(std::string_view text) { text_ = std::string(text); }

void TMessageBuilder::AddAttachment(std::string_view fileName, std::string bytes, std::string_view mediaType) {
  attachments_.push_back({std::string(fileName), std::string(mediaType), std::move(bytes)});
}

TMailMessage TMessageBuilder::Build() const {
  TMailMessage m;
  for (const auto& f : fields_) m.SetField(f.Name, f.Value);
  if (!m.FindField("Date")) {
    const std::int64_t now = LocalToUnix(Now());
    m.SetField("Date", FormatMailDate(now, -TimeZoneBias(now)));
  }
  if (!m.FindField("Message-ID")) {
    const auto from = m.From();
    const size_t at = from.Address.rfind('@');
    std::string domain = at == std::string::npos ? std::string() : from.Address.substr(at + 1);
    if (domain.empty() || !IsPlainAscii(domain) || domain.find_first_of("<>()[]\\,;: \"") != std::string::npos)
      domain = "pelmo.invalid";
    std::string id;
    for (const char c : NewGuidText())
      if (IsAsciiDigit(c) || IsAsciiAlpha(c)) id += c;
    m.SetField("Message-ID", "<" + id + "@" + domain + ">");
  }
  m.SetField("MIME-Version", "1.0");
  m.RemoveFields("Content-Type");
  m.RemoveFields("Content-Transfer-Encoding");
  m.RemoveFields("Content-Disposition");

  const TEncodedText text = EncodeText(text_.value_or(std::string()));
  if (attachments_.empty()) {
    m.SetField("Content-Type", "text/plain; charset=UTF-8");
    m.SetField("Content-Transfer-Encoding", text.Encoding);
    m.SetBody(text.Body);
    return m;
  }

  // RFC 2046 §5.1.1: each part, then a boundary that none of them holds.
  std::vector<std::string> parts;
  if (text_)
    parts.push_back(PartHeader({{"Content-Type", "text/plain; charset=UTF-8"},
                                {"Content-Transfer-Encoding", text.Encoding}}) +
                    "\r\n" + text.Body);
  for (const auto& a : attachments_) {
    std::string body = EncodeBase64(a.Bytes);
    if (!body.empty()) body += "\r\n";
    const std::string name =
        IsPlainAscii(a.FileName) ? Parameter("name", a.FileName)
                                 : "; name=\"" + EncodeWord(a.FileName, WordLengthAfter("Content-Type")) + "\"";
    parts.push_back(PartHeader({{"Content-Type", a.MediaType + name},
                                {"Content-Disposition", "attachment" + Parameter("filename", a.FileName)},
                                {"Content-Transfer-Encoding", "base64"}}) +
                    "\r\n" + body);
  }
  std::string boundary;
  do {
    boundary = NewBoundary();
  } while (std::any_of(parts.begin(), parts.end(),
                       [&](const std::string& p) { return p.find("--" + boundary) != std::string::npos; }));
  std::string body;
  for (const auto& p : parts) body += "--" + boundary + "\r\n" + p;
  body += "--" + boundary + "--\r\n";
  m.SetField("Content-Type", "multipart/mixed; boundary=\"" + boundary + "\"");
  m.SetBody(body);
  return m;
}

}  // namespace pelmo
