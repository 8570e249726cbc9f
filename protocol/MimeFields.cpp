#include "MimeFields.h"

#include <algorithm>
#include <map>
#include <optional>

#include "platform/AsciiText.h"
#include "protocol/HeaderFields.h"
#include "protocol/HeaderSyntax.h"
#include "protocol/MimeCodecs.h"

namespace pelmo {

using namespace header_syntax;

// ---------------------------------------------------------------------------
// RFC 2047 encoded words

namespace {

// RFC 2047 §2: charset and encoding are tokens, which exclude the especials.
bool IsEncodedWordTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7F) return false;
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':':
    case '"': case '/': case '[': case ']': case '?': case '.': case '=':
      return false;
    default:
      return true;
  }
}

bool IsBase64Char(char c) {
  return IsAsciiAlpha(c) || IsAsciiDigit(c) || c == '+' || c == '/';
}


std::string DecodeWordBytes(const TEncodedWord& word) {
  return word.encoding == 'B' ? DecodeBase64(word.text) : DecodeQEncoding(word.text);
}

}  // namespace

// RFC 2047 §2 encoded-word at pos: "=?" charset ["*" language] "?" B|Q "?"
// encoded-text "?=". The encoded text holds printable ASCII without "?" or
// blanks (§5), and B text only the base64 alphabet with its padding, so a
// word that breaks these rules is left to show as written.
std::optional<TEncodedWord> header_syntax::MatchEncodedWord(std::string_view s, size_t pos) {
  if (pos + 1 >= s.size() || s[pos] != '=' || s[pos + 1] != '?') return std::nullopt;
  size_t i = pos + 2;
  const size_t charsetStart = i;
  while (i < s.size() && IsEncodedWordTokenChar(s[i])) ++i;
  if (i >= s.size() || s[i] != '?') return std::nullopt;
  TEncodedWord word;
  word.charset = s.substr(charsetStart, i - charsetStart);
  // RFC 2231 §5: "charset*language".
  word.charset = word.charset.substr(0, word.charset.find('*'));
  if (word.charset.empty()) return std::nullopt;
  ++i;
  if (i + 1 >= s.size() || s[i + 1] != '?') return std::nullopt;
  const char encoding = static_cast<char>(s[i] & ~0x20);
  if (encoding != 'B' && encoding != 'Q') return std::nullopt;
  word.encoding = encoding;
  i += 2;
  const size_t textStart = i;
  while (i < s.size() && s[i] != '?') {
    const auto u = static_cast<unsigned char>(s[i]);
    if (u <= 0x20 || u >= 0x7F) return std::nullopt;
    ++i;
  }
  if (i + 1 >= s.size() || s[i + 1] != '=') return std::nullopt;
  word.text = s.substr(textStart, i - textStart);
  if (encoding == 'B') {
    size_t k = 0;
    while (k < word.text.size() && IsBase64Char(word.text[k])) ++k;
    while (k < word.text.size() && word.text[k] == '=') ++k;
    if (k != word.text.size()) return std::nullopt;
  }
  word.end = i + 2;
  return word;
}

// RFC 2047 §2-§6. Adjacent words of the same charset are decoded together,
// because some mailers split one multibyte character across two words.
std::string DecodeEncodedWords(std::string_view text) {
  std::string out;
  std::string pending;
  std::string_view pendingCharset;
  bool havePending = false;
  const auto flush = [&] {
    if (!havePending) return;
    out += ConvertToUtf8(pending, pendingCharset);
    pending.clear();
    havePending = false;
  };
  size_t literalStart = 0;
  bool afterWord = false;
  size_t i = 0;
  while ((i = text.find("=?", i)) != npos) {
    const auto word = MatchEncodedWord(text, i);
    if (!word) {
      ++i;
      continue;
    }
    const std::string_view literal = text.substr(literalStart, i - literalStart);
    // §6.2: white space between adjacent encoded words is not displayed.
    if (!afterWord || !std::all_of(literal.begin(), literal.end(), IsLinearSpace)) {
      flush();
      out += ConvertToUtf8(literal, "");
    }
    if (havePending && !SameTextAscii(pendingCharset, word->charset)) flush();
    if (!havePending) {
      pendingCharset = word->charset;
      havePending = true;
    }
    pending += DecodeWordBytes(*word);
    afterWord = true;
    i = literalStart = word->end;
  }
  flush();
  out += ConvertToUtf8(text.substr(literalStart), "");
  return out;
}


// ---------------------------------------------------------------------------
// Content-Type and Content-Disposition

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// RFC 2045 §5.1 token: no blanks, controls or tspecials.
bool IsMimeTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7F) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == npos;
}

void SkipCfws(std::string_view s, size_t& i) {
  while (i < s.size()) {
    if (IsLinearSpace(s[i])) {
      ++i;
    } else if (s[i] == '(') {
      const size_t end = ScanComment(s, i, nullptr);
      i = end == npos ? s.size() : end;
    } else {
      break;
    }
  }
}

std::string_view ReadMimeToken(std::string_view s, size_t& i) {
  const size_t start = i;
  while (i < s.size() && IsMimeTokenChar(s[i])) ++i;
  return s.substr(start, i - start);
}

// A quoted string at s[i] == '"'; one that is never closed runs to the end.
std::string ReadQuotedString(std::string_view s, size_t& i) {
  std::string out;
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      out += s[++i];
    } else if (s[i] == '"') {
      ++i;
      break;
    } else if (s[i] != '\r' && s[i] != '\n') {
      out += s[i];
    }
  }
  return out;
}

// "name=" (a token, possibly with RFC 2231 "*" marks) at the start of text.
bool StartsWithParameter(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsMimeTokenChar(text[i])) ++i;
  return i > 0 && i < text.size() && text[i] == '=';
}

// An unquoted value. Real mail breaks the token rules here: boundaries hold
// "=", and file names hold blanks without quotes. So the value runs to a
// blank, ";" or quote, and further blank-separated words join it unless they
// start the next parameter ("a=b") or a comment.
std::string ReadLooseValue(std::string_view s, size_t& i) {
  // A comment ends the value only where it ends the word too:
  // "us-ascii(Plain text)" but not "report(1).pdf".
  // A comment that does not end the word is part of the value and is
  // stepped over whole, which keeps nested parentheses linear.
  bool commentsClose = true;
  const auto runEnd = [&](size_t from) {
    while (from < s.size() && !IsLinearSpace(s[from]) && s[from] != ';' && s[from] != '"') {
      if (s[from] == '(' && commentsClose) {
        const size_t end = ScanComment(s, from, nullptr);
        if (end == npos) {
          commentsClose = false;
        } else if (end == s.size() || IsLinearSpace(s[end]) || s[end] == ';') {
          break;
        } else {
          from = end;
          continue;
        }
      }
      ++from;
    }
    return from;
  };
  size_t end = runEnd(i);
  std::string out(s.substr(i, end - i));
  i = end;
  while (true) {
    size_t j = i;
    while (j < s.size() && IsLinearSpace(s[j])) ++j;
    if (j == i || j >= s.size() || s[j] == ';' || s[j] == '"' || s[j] == '(') break;
    end = runEnd(j);
    if (StartsWithParameter(s.substr(j, end - j))) break;
    out += s.substr(i, end - i);
    i = end;
  }
  return out;
}

struct TRawParameter {
  std::string value;
  bool extended = false;  // RFC 2231 "name*=" or "name*N*="
};

struct TCollectedParameter {
  std::string name;
  std::optional<std::string> plain;
  std::optional<std::string> extended;          // "name*="
  std::map<unsigned, TRawParameter> sections;    // "name*N=" / "name*N*="
};

std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 && HexDigit(text[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// RFC 2231 §4 extended-initial-value: charset "'" language "'" %-encoded
// text. Without the two quotes the whole value is the text.
std::string_view SplitCharset(std::string_view value, std::string_view& charset) {
  charset = {};
  const size_t first = value.find('\'');
  if (first == npos) return value;
  const size_t second = value.find('\'', first + 1);
  if (second == npos) return value;
  charset = value.substr(0, first);
  return value.substr(second + 1);
}

std::string DecodePlainValue(const std::string& name, const std::string& value) {
  // A boundary is matched byte for byte against body lines: never rewrite it.
  if (name == "boundary") return value;
  return DecodeEncodedWords(value);
}

std::string JoinParameter(const TCollectedParameter& p) {
  if (p.extended) {
    std::string_view charset;
    const std::string_view text = SplitCharset(*p.extended, charset);
    return ConvertToUtf8(PercentDecode(text), charset);
  }
  if (!p.sections.empty()) {
    // RFC 2231 §3-§4.1: sections joined in order; only the first extended
    // section names the charset, and only extended sections are %-encoded.
    std::string bytes;
    std::string_view charset;
    bool anyExtended = false;
    for (const auto& [number, section] : p.sections) {
      if (!section.extended) {
        bytes += section.value;
        continue;
      }
      anyExtended = true;
      std::string_view text = section.value;
      if (number == p.sections.begin()->first && number == 0) text = SplitCharset(text, charset);
      bytes += PercentDecode(text);
    }
    return anyExtended ? ConvertToUtf8(bytes, charset) : DecodePlainValue(p.name, bytes);
  }
  return DecodePlainValue(p.name, p.plain.value_or(std::string()));
}

// RFC 2045 §5.1 parameters with RFC 2231 continuations and extended values.
std::vector<TMimeParameter> ParseParameters(std::string_view s, size_t i) {
  std::vector<TCollectedParameter> collected;
  std::map<std::string, size_t, std::less<>> index;  // name -> position in collected
  while (true) {
    SkipCfws(s, i);
    while (i < s.size() && s[i] == ';') {
      ++i;
      SkipCfws(s, i);
    }
    if (i >= s.size()) break;
    const std::string_view rawName = ReadMimeToken(s, i);
    if (rawName.empty()) {
      // Junk: skip a quoted string whole (it may hold ";"), or one character.
      if (s[i] == '"')
        ReadQuotedString(s, i);
      else
        ++i;
      continue;
    }
    SkipCfws(s, i);
    if (i >= s.size() || s[i] != '=') continue;  // a stray word
    ++i;
    SkipCfws(s, i);
    std::string value;
    if (i < s.size() && s[i] == '"')
      value = ReadQuotedString(s, i);
    else
      value = ReadLooseValue(s, i);

    // RFC 2231 §3-§4: "name*", "name*N", "name*N*".
    std::string name = AsciiLower(rawName);
    bool extended = false;
    std::optional<unsigned> section;
    if (const size_t star = name.find('*'); star != npos && star > 0) {
      std::string_view rest = std::string_view(name).substr(star + 1);
      bool understood = true;
      if (rest.empty()) {
        extended = true;
      } else {
        if (rest.back() == '*') {
          extended = true;
          rest.remove_suffix(1);
        }
        understood = !rest.empty() && rest.size() <= 6 &&
                     std::all_of(rest.begin(), rest.end(), [](char c) { return IsAsciiDigit(c); });
        if (understood) section = static_cast<unsigned>(std::stoul(std::string(rest)));
      }
      if (understood) {
        name.resize(star);
      } else {
        extended = false;
        section.reset();
      }
    }
    const auto [slot, added] = index.emplace(name, collected.size());
    if (added) collected.push_back(TCollectedParameter{name, {}, {}, {}});
    TCollectedParameter* const it = &collected[slot->second];
    // The first occurrence of each form counts.
    if (section) {
      it->sections.emplace(*section, TRawParameter{std::move(value), extended});
    } else if (extended) {
      if (!it->extended) it->extended = std::move(value);
    } else if (!it->plain) {
      it->plain = std::move(value);
    }
  }
  std::vector<TMimeParameter> out;
  out.reserve(collected.size());
  for (const TCollectedParameter& p : collected) out.push_back(TMimeParameter{p.name, JoinParameter(p)});
  return out;
}

// The leading "type/subtype" (or the disposition type) and the parameters.
TContentType ParseStructured(std::string_view value, bool withSubtype) {
  const std::string text = UnfoldHeaderValue(value);
  const std::string_view s = text;
  TContentType result;
  size_t i = 0;
  SkipCfws(s, i);
  const size_t start = i;
  const std::string_view type = ReadMimeToken(s, i);
  SkipCfws(s, i);
  std::string_view subtype;
  bool ok = !type.empty();
  if (ok && withSubtype) {
    if (i < s.size() && s[i] == '/') {
      ++i;
      SkipCfws(s, i);
      subtype = ReadMimeToken(s, i);
      SkipCfws(s, i);
    }
    ok = !subtype.empty();
  }
  if (i < s.size() && s[i] == '=') {
    // No type at all: the value starts with a parameter.
    ok = false;
    i = start;
  } else if (!ok) {
    i = std::min(s.find(';', start), s.size());
  }
  if (ok) {
    result.Type = AsciiLower(type);
    result.Subtype = AsciiLower(subtype);
  }
  result.Parameters = ParseParameters(s, i);
  return result;
}

}  // namespace

std::string TContentType::Param(std::string_view name) const {
  for (const TMimeParameter& p : Parameters)
    if (SameTextAscii(p.Name, name)) return p.Value;
  return {};
}

// RFC 2045 §5.1.
TContentType ParseContentType(std::string_view value) { return ParseStructured(value, true); }

// RFC 2183 §2.
TContentType ParseContentDisposition(std::string_view value) { return ParseStructured(value, false); }

}  // namespace pelmo
