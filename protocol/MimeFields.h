#pragma once
// The MIME side of header fields: RFC 2047 encoded words in any text, and
// the structured Content-Type and Content-Disposition values with their
// RFC 2045 §5.1 / RFC 2231 parameters.

#include <string>
#include <string_view>
#include <vector>

namespace pelmo {

// RFC 2047: decodes encoded words ("=?charset?B|Q?text?=", charset may carry
// an RFC 2231 "*language" suffix) to UTF-8; blanks between two adjacent
// encoded words are dropped; text outside encoded words is converted from
// Windows-1252 when it is not valid UTF-8. A malformed word stays as it is.
std::string DecodeEncodedWords(std::string_view text);

// A parameter of a structured field (Content-Type, Content-Disposition).
struct TMimeParameter {
  std::string Name;   // lower case
  std::string Value;  // decoded: quotes removed, RFC 2231 continuations joined
                      // and charset-decoded to UTF-8, RFC 2047 words decoded
};

struct TContentType {
  std::string Type;     // lower case, e.g. "text"; empty when the value is unreadable
  std::string Subtype;  // lower case, e.g. "plain"
  std::vector<TMimeParameter> Parameters;

  std::string MediaType() const { return Type + "/" + Subtype; }
  // The parameter's value, or "" (name compared without case).
  std::string Param(std::string_view name) const;
};

// RFC 2045 §5.1 Content-Type value with RFC 2231 parameters.
TContentType ParseContentType(std::string_view value);

// RFC 2183 Content-Disposition: the disposition type in lower case in Type
// (Subtype empty) and its parameters.
TContentType ParseContentDisposition(std::string_view value);

}  // namespace pelmo
