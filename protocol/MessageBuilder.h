#pragma once
// Builds a message of the program's own (an automatic reply, a mailbot reply
// with files, a forwarded copy) encoded once, correctly, when it is built:
// header values in UTF-8 become RFC 2047 encoded words where they are not
// plain ASCII, the text is UTF-8 text/plain in 7bit, quoted-printable or
// base64 as its bytes need, attachments are base64 with their names encoded
// by RFC 2231 and RFC 2047, and with attachments the message is a
// multipart/mixed (RFC 2046 §5.1.3) under a boundary found in none of its
// parts. Date, Message-ID and MIME-Version are added when the caller set
// none. Every line of the result fits in 78 characters, unless the caller
// gave a single header word that is longer.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/HeaderFields.h"
#include "protocol/MailMessage.h"

namespace pelmo {

class TMessageBuilder {
 public:
  // An unstructured field (Subject, Comments, X- fields) from UTF-8 text.
  // A field of the same name set before is replaced.
  void SetField(std::string_view name, std::string_view value);
  // An address field (From, To, Cc, Reply-To); display names may be UTF-8.
  void SetAddresses(std::string_view name, const std::vector<TMailAddress>& addresses);
  // The text part (UTF-8, CR LF or LF line ends).
  void SetText(std::string_view text);
  // An attachment with its file name (UTF-8) and content.
  void AddAttachment(std::string_view fileName, std::string bytes,
                     std::string_view mediaType = "application/octet-stream");

  TMailMessage Build() const;

 private:
  struct TField {
    std::string Name;
    std::string Value;  // as it goes into the header
  };
  struct TAttachment {
    std::string FileName;
    std::string MediaType;
    std::string Bytes;
  };
  void PutField(std::string_view name, std::string value);

  std::vector<TField> fields_;
  std::optional<std::string> text_;
  std::vector<TAttachment> attachments_;
};

}  // namespace pelmo
