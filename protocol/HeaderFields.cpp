#include "HeaderFields.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "MimeCodecs.h"

namespace pelmo {
namespace {

constexpr size_t npos = std::string_view::npos;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsLinearSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

std::string LowerText(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

std::string_view TrimLinearSpace(std::string_view text) {
  while (!text.empty() && IsLinearSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsLinearSpace(text.back())) text.remove_suffix(1);
  return text;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ---------------------------------------------------------------------------
// RFC 2047 encoded words

struct EncodedWord {
  std::string_view charset;  // the language suffix removed
  char encoding = 'Q';       // 'B' or 'Q'
  std::string_view text;
  size_t end = 0;  // index just past the closing "?="
};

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
  return IsAlpha(c) || IsDigit(c) || c == '+' || c == '/';
}

// RFC 2047 §2 encoded-word at pos: "=?" charset ["*" language] "?" B|Q "?"
// encoded-text "?=". The encoded text holds printable ASCII without "?" or
// blanks (§5), and B text only the base64 alphabet with its padding, so a
// word that breaks these rules is left to show as written.
std::optional<EncodedWord> MatchEncodedWord(std::string_view s, size_t pos) {
  if (pos + 1 >= s.size() || s[pos] != '=' || s[pos + 1] != '?') return std::nullopt;
  size_t i = pos + 2;
  const size_t charsetStart = i;
  while (i < s.size() && IsEncodedWordTokenChar(s[i])) ++i;
  if (i >= s.size() || s[i] != '?') return std::nullopt;
  EncodedWord word;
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

std::string DecodeWordBytes(const EncodedWord& word) {
  return word.encoding == 'B' ? DecodeBase64(word.text) : DecodeQEncoding(word.text);
}

// ---------------------------------------------------------------------------
// Comments, shared by the structured fields

// RFC 5322 §3.2.2 comment starting at s[pos] == '(': nested comments and
// quoted-pairs. Returns the index past the closing ")", or npos when the
// comment is never closed. The content (pairs unescaped, nested parentheses
// kept, CR and LF dropped) goes to *content when given.
size_t ScanComment(std::string_view s, size_t pos, std::string* content) {
  int depth = 0;
  for (size_t i = pos; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\\' && i + 1 < s.size()) {
      ++i;
      if (content && depth > 0) *content += s[i];
      continue;
    }
    if (c == '(') {
      if (depth++ == 0) continue;
    } else if (c == ')') {
      if (--depth == 0) return i + 1;
    }
    if (content && c != '\r' && c != '\n') *content += c;
  }
  return npos;
}

// ---------------------------------------------------------------------------
// Address lists

enum class TokenKind { Atom, Quoted, Comment, Literal, Special };

struct Token {
  TokenKind kind = TokenKind::Atom;
  std::string_view raw;  // as written (quoted strings with their quotes)
  std::string content;   // quoted strings and comments: unescaped inner text
  bool spaceBefore = false;  // blanks or a comment separate it from the previous token

  bool Is(char special) const { return kind == TokenKind::Special && raw[0] == special; }
};

bool IsAddressSpecial(char c) {
  return c == '<' || c == '>' || c == '@' || c == ',' || c == ';' || c == ':';
}

// RFC 5322 §3.2 lexical tokens of an address list. A quote, parenthesis or
// bracket that is never closed is read as an ordinary character instead, so
// one stray quote does not swallow the rest of the list; once one has been
// found unclosed, later ones of the same kind are taken the same way, which
// keeps the scan linear.
std::vector<Token> TokenizeAddressList(std::string_view s) {
  std::vector<Token> tokens;
  bool space = false;
  bool quotesOpen = true, commentsOpen = true, literalsOpen = true;
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (IsLinearSpace(c)) {
      space = true;
      ++i;
      continue;
    }
    if (c == '"' && quotesOpen) {
      Token t{TokenKind::Quoted, {}, {}, space};
      size_t j = i + 1;
      bool closed = false;
      while (j < s.size()) {
        if (s[j] == '\\' && j + 1 < s.size()) {
          t.content += s[j + 1];
          j += 2;
          continue;
        }
        if (s[j] == '"') {
          closed = true;
          ++j;
          break;
        }
        if (s[j] != '\r' && s[j] != '\n') t.content += s[j];
        ++j;
      }
      if (closed) {
        t.raw = s.substr(i, j - i);
        tokens.push_back(std::move(t));
        space = false;
        i = j;
        continue;
      }
      quotesOpen = false;
    }
    if (c == '(' && commentsOpen) {
      Token t{TokenKind::Comment, {}, {}, space};
      const size_t end = ScanComment(s, i, &t.content);
      if (end != npos) {
        t.raw = s.substr(i, end - i);
        tokens.push_back(std::move(t));
        space = true;  // a comment separates like a blank
        i = end;
        continue;
      }
      commentsOpen = false;
    }
    if (c == '[' && literalsOpen) {
      size_t j = i + 1;
      while (j < s.size() && s[j] != ']' && s[j] != '[') j += (s[j] == '\\' && j + 1 < s.size()) ? 2 : 1;
      if (j < s.size() && s[j] == ']') {
        tokens.push_back(Token{TokenKind::Literal, s.substr(i, j + 1 - i), {}, space});
        space = false;
        i = j + 1;
        continue;
      }
      literalsOpen = false;
    }
    if (IsAddressSpecial(c)) {
      tokens.push_back(Token{TokenKind::Special, s.substr(i, 1), {}, space});
      space = false;
      ++i;
      continue;
    }
    // An atom: everything up to a blank, a special or an opening delimiter.
    // A well-formed encoded word is taken whole even when its text holds
    // specials, as some mailers write "=?utf-8?q?Doe,_John?=" unquoted.
    size_t j = i;
    while (j < s.size()) {
      const char d = s[j];
      if (j > i) {
        if (IsLinearSpace(d) || IsAddressSpecial(d)) break;
        if ((d == '"' && quotesOpen) || (d == '(' && commentsOpen) || (d == '[' && literalsOpen)) break;
      }
      if (d == '=') {
        if (const auto word = MatchEncodedWord(s, j)) {
          j = word->end;
          continue;
        }
      }
      ++j;
    }
    tokens.push_back(Token{TokenKind::Atom, s.substr(i, j - i), {}, space});
    space = false;
    i = j;
  }
  return tokens;
}

using TokenList = std::vector<const Token*>;

bool IsAddressPiece(const Token& t) {
  return t.kind == TokenKind::Atom || t.kind == TokenKind::Quoted || t.kind == TokenKind::Literal;
}

// Two pieces of one addr-spec: written together, or joined by a dot with
// blanks around it (RFC 5322 §4.4 allows CFWS around the dots).
bool PiecesJoin(const Token& left, const Token& right) {
  if (!right.spaceBefore) return true;
  const bool leftDot = left.kind == TokenKind::Atom && left.raw.back() == '.';
  const bool rightDot = right.kind == TokenKind::Atom && right.raw.front() == '.';
  return leftDot || rightDot;
}

// The tokens of an angle address as written, blanks and comments dropped
// where they cannot belong to the address.
std::string JoinAddressTokens(const TokenList& tokens) {
  std::string out;
  for (size_t k = 0; k < tokens.size(); ++k) {
    const Token& t = *tokens[k];
    if (k > 0) {
      const Token& prev = *tokens[k - 1];
      const bool joined = t.kind == TokenKind::Special || prev.kind == TokenKind::Special || PiecesJoin(prev, t);
      if (!joined) out += ' ';
    }
    out += t.raw;
  }
  return out;
}

std::string CleanName(std::string text) {
  text = DecodeEncodedWords(text);
  // A decoded name may carry line breaks; they must not reach a header
  // written from it.
  for (char& c : text)
    if (c == '\r' || c == '\n') c = ' ';
  return std::string(TrimLinearSpace(text));
}

// RFC 5322 §3.2.5 phrase (with §4.1 obs-phrase) as display text: quoted
// strings unquoted, words separated by one blank where the source had any.
std::string PhraseText(const TokenList& tokens) {
  std::string out;
  for (size_t k = 0; k < tokens.size(); ++k) {
    const Token& t = *tokens[k];
    if (k > 0 && t.spaceBefore) out += ' ';
    if (t.kind == TokenKind::Quoted)
      out += t.content;
    else
      out += t.raw;
  }
  return CleanName(std::move(out));
}

struct AddressElement {
  TokenList before;  // phrase (or bare addr-spec) tokens, without comments
  TokenList angle;   // inside "<...>", without comments
  TokenList after;   // after the ">"
  // Comments with the number of `before` tokens that preceded each.
  std::vector<std::pair<const Token*, size_t>> comments;
  bool hasAngle = false;
};

bool HasAt(const TokenList& tokens) {
  return std::any_of(tokens.begin(), tokens.end(), [](const Token* t) { return t->Is('@'); });
}

// The name taken from a comment when a mailbox has no display name: the
// first comment between positions [after, afterEnd] (following the
// address, "john@x.org (John Doe)"), else one in [before, beforeEnd].
// Comments inside a bare addr-spec ("john(home)@x.org") are no names.
std::string CommentName(const AddressElement& el, size_t after, size_t afterEnd, size_t before, size_t beforeEnd) {
  for (const bool following : {true, false}) {
    const size_t from = following ? after : before;
    const size_t to = following ? afterEnd : beforeEnd;
    // Positions only grow along the list.
    auto it = std::lower_bound(el.comments.begin(), el.comments.end(), from,
                               [](const auto& comment, size_t position) { return comment.second < position; });
    for (; it != el.comments.end() && it->second <= to; ++it) {
      std::string name = CleanName(it->first->content);
      if (!name.empty()) return name;
    }
  }
  return {};
}

// The addr-spec around the "@" at words[at]: [lo, hi). Blanks may surround
// the "@" and the dots (RFC 5322 §4.4), other blanks end it.
std::pair<size_t, size_t> AddrSpecAround(const TokenList& words, size_t from, size_t at) {
  size_t lo = at;
  if (lo > from && (words[lo - 1]->kind == TokenKind::Atom || words[lo - 1]->kind == TokenKind::Quoted)) {
    --lo;
    while (lo > from && IsAddressPiece(*words[lo - 1]) && words[lo - 1]->kind != TokenKind::Literal &&
           PiecesJoin(*words[lo - 1], *words[lo]))
      --lo;
  }
  size_t hi = at + 1;
  if (hi < words.size() && (words[hi]->kind == TokenKind::Atom || words[hi]->kind == TokenKind::Literal)) {
    ++hi;
    while (hi < words.size() && IsAddressPiece(*words[hi]) && words[hi]->kind != TokenKind::Quoted &&
           PiecesJoin(*words[hi - 1], *words[hi]))
      ++hi;
  }
  return {lo, hi};
}

TokenList Slice(const TokenList& words, size_t from, size_t to) {
  return TokenList(words.begin() + static_cast<std::ptrdiff_t>(from), words.begin() + static_cast<std::ptrdiff_t>(to));
}

void Emit(TMailAddress result, std::vector<TMailAddress>& out) {
  if (!result.Name.empty() || !result.Address.empty()) out.push_back(std::move(result));
}

// A mailbox without angle brackets. Several addr-specs with no comma
// between them ("a@x.org b@y.org") are read as several mailboxes, the words
// between them being the next one's name.
void FinishBare(const AddressElement& el, std::vector<TMailAddress>& out) {
  const TokenList& words = el.before;
  std::vector<std::pair<size_t, size_t>> addrSpecs;
  for (size_t start = 0;;) {
    const auto at = std::find_if(words.begin() + static_cast<std::ptrdiff_t>(start), words.end(),
                                 [](const Token* t) { return t->Is('@'); });
    if (at == words.end()) break;
    const size_t k = static_cast<size_t>(at - words.begin());
    const auto [lo, hi] = AddrSpecAround(words, start, k);
    // Without a local part and a domain the "@" is junk.
    if (lo < k && hi > k + 1) addrSpecs.emplace_back(lo, hi);
    start = hi;
  }
  if (addrSpecs.empty()) {
    // No addr-spec: one word (or dotted words) is a local address such as
    // "postmaster"; several words are a name without an address.
    bool single = IsAddressPiece(*words[0]);
    for (size_t k = 1; k < words.size() && single; ++k)
      single = IsAddressPiece(*words[k]) && PiecesJoin(*words[k - 1], *words[k]);
    // A "@" without both sides cannot be read.
    if (!single && HasAt(words)) return;
    TMailAddress result;
    if (single) {
      for (const Token* t : words) result.Address += t->raw;
      result.Name = CommentName(el, words.size(), words.size(), 0, 0);
    } else {
      result.Name = PhraseText(words);
    }
    Emit(std::move(result), out);
    return;
  }
  for (size_t i = 0; i < addrSpecs.size(); ++i) {
    const auto [lo, hi] = addrSpecs[i];
    const size_t from = i == 0 ? 0 : addrSpecs[i - 1].second;
    const size_t to = i + 1 < addrSpecs.size() ? addrSpecs[i + 1].first : words.size();
    TMailAddress result;
    for (size_t k = lo; k < hi; ++k) result.Address += words[k]->raw;
    result.Name = PhraseText(Slice(words, from, lo));
    // Only the first mailbox may take a comment written before it.
    if (result.Name.empty()) result.Name = i == 0 ? CommentName(el, hi, to, 0, lo) : CommentName(el, hi, to, 1, 0);
    Emit(std::move(result), out);
  }
}

void FinishElement(AddressElement& el, std::vector<TMailAddress>& out) {
  if (!el.hasAngle) {
    if (!el.before.empty()) FinishBare(el, out);  // else nothing but blanks or comments
    el = AddressElement{};
    return;
  }
  TokenList& angle = el.angle;
  // RFC 5322 §4.4 obs-route: "@relay1,@relay2:" before the address.
  if (!angle.empty() && angle.front()->Is('@')) {
    auto colon = std::find_if(angle.begin(), angle.end(), [](const Token* t) { return t->Is(':'); });
    if (colon != angle.end()) angle.erase(angle.begin(), colon + 1);
  }
  TMailAddress result;
  result.Address = JoinAddressTokens(angle);
  result.Name = PhraseText(el.before);
  if (result.Name.empty()) result.Name = CommentName(el, 0, SIZE_MAX, 0, 0);
  Emit(std::move(result), out);
  // "<a@x.org> b@y.org": a second mailbox after a missing comma.
  if (HasAt(el.after)) {
    AddressElement rest;
    rest.before = std::move(el.after);
    FinishBare(rest, out);
  }
  el = AddressElement{};
}

// ---------------------------------------------------------------------------
// Dates

// Days since 1970-01-01 of a proleptic Gregorian date, counted in 400-year
// eras from 1 March so leap days fall at the end of each year.
std::int64_t UnixDaysFromCivil(std::int64_t year, int month, int day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t yearOfEra = year - era * 400;
  const std::int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

struct CivilDate {
  std::int64_t year;
  int month, day;
};

CivilDate CivilFromDays(std::int64_t days) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t dayOfEra = days - era * 146097;
  const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::int64_t mp = (5 * dayOfYear + 2) / 153;
  const int day = static_cast<int>(dayOfYear - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yearOfEra + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

constexpr const char* kMonthNames[12] = {"January", "February", "March",     "April",   "May",      "June",
                                         "July",    "August",   "September", "October", "November", "December"};
constexpr const char* kDayNames[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// The three-letter abbreviation or the full English name, any case.
bool MatchesName(std::string_view word, std::string_view fullName) {
  if (word.size() != 3 && word.size() != fullName.size()) return false;
  return SameText(word, fullName.substr(0, word.size()));
}

int MonthFromName(std::string_view word) {
  for (int m = 0; m < 12; ++m)
    if (MatchesName(word, kMonthNames[m])) return m + 1;
  return 0;
}

bool IsDayName(std::string_view word) {
  return std::any_of(std::begin(kDayNames), std::end(kDayNames),
                     [&](const char* name) { return MatchesName(word, name); });
}

struct DateToken {
  char kind;  // 'w' letters, 'n' digits, otherwise the punctuation character itself
  std::string_view text;
};

// Comments removed, then runs of letters, runs of digits and single
// punctuation marks; blanks and commas only separate.
std::vector<DateToken> TokenizeDate(std::string_view value, std::string& storage) {
  storage.clear();
  for (size_t i = 0; i < value.size();) {
    if (value[i] == '(') {
      const size_t end = ScanComment(value, i, nullptr);
      storage += ' ';
      if (end == npos) break;  // an unclosed comment runs to the end
      i = end;
    } else {
      storage += value[i++];
    }
  }
  std::vector<DateToken> tokens;
  const std::string_view s = storage;
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (IsLinearSpace(c) || c == ',') {
      ++i;
      continue;
    }
    size_t j = i + 1;
    char kind = c;
    if (IsAlpha(c)) {
      kind = 'w';
      while (j < s.size() && IsAlpha(s[j])) ++j;
    } else if (IsDigit(c)) {
      kind = 'n';
      while (j < s.size() && IsDigit(s[j])) ++j;
    }
    tokens.push_back({kind, s.substr(i, j - i)});
    i = j;
  }
  return tokens;
}

class DateReader {
 public:
  explicit DateReader(const std::vector<DateToken>& tokens) : tokens_(tokens) {}

  bool At(char kind) const { return pos_ < tokens_.size() && tokens_[pos_].kind == kind; }
  std::string_view Text() const { return tokens_[pos_].text; }
  void Next() { ++pos_; }
  bool Skip(char kind) {
    if (!At(kind)) return false;
    ++pos_;
    return true;
  }
  // A number of minDigits..maxDigits digits.
  std::optional<int> Number(size_t minDigits, size_t maxDigits) {
    if (!At('n')) return std::nullopt;
    const std::string_view t = Text();
    if (t.size() < minDigits || t.size() > maxDigits) return std::nullopt;
    ++pos_;
    int value = 0;
    for (char c : t) value = value * 10 + (c - '0');
    return value;
  }

 private:
  const std::vector<DateToken>& tokens_;
  size_t pos_ = 0;
};

// RFC 5322 §3.3 year with the §4.3 two- and three-digit forms.
std::optional<int> ReadYear(DateReader& r) {
  if (!r.At('n')) return std::nullopt;
  const size_t digits = r.Text().size();
  const auto year = r.Number(2, 4);
  if (!year) return std::nullopt;
  if (digits == 2) return *year + (*year < 50 ? 2000 : 1900);
  if (digits == 3) return *year + 1900;
  if (*year < 1900) return std::nullopt;
  return year;
}

struct TimeOfDay {
  int hour = 0, minute = 0, second = 0;
};

std::optional<TimeOfDay> ReadTime(DateReader& r) {
  TimeOfDay t;
  const auto hour = r.Number(1, 2);
  if (!hour || !r.Skip(':')) return std::nullopt;
  const auto minute = r.Number(1, 2);
  if (!minute) return std::nullopt;
  t.hour = *hour;
  t.minute = *minute;
  if (r.Skip(':')) {
    const auto second = r.Number(1, 2);
    if (!second) return std::nullopt;
    t.second = *second;
    // Fractions of a second are sometimes written; they are dropped.
    if (r.At('.')) {
      r.Next();
      r.Skip('n');
    }
  }
  if (t.hour > 23 || t.minute > 59 || t.second > 60) return std::nullopt;
  if (t.second == 60) t.second = 59;  // a leap second is kept in the same minute
  return t;
}

// "+hhmm", and the forms "+hh:mm", "+h", "+hh" and "+hmm" that real mail uses.
std::optional<int> ReadNumericZone(DateReader& r) {
  const int sign = r.At('-') ? -1 : 1;
  r.Next();
  if (!r.At('n')) return std::nullopt;
  const std::string_view digits = r.Text();
  int hours = 0, minutes = 0;
  if (digits.size() == 4 || digits.size() == 3) {
    const int value = *r.Number(3, 4);
    hours = value / 100;
    minutes = value % 100;
  } else if (digits.size() <= 2) {
    hours = *r.Number(1, 2);
    if (r.Skip(':')) {
      const auto m = r.Number(2, 2);
      if (!m) return std::nullopt;
      minutes = *m;
    }
  } else {
    return std::nullopt;
  }
  if (minutes > 59) return std::nullopt;
  return sign * (hours * 60 + minutes);
}

// RFC 5322 §3.3 zone and §4.3 obs-zone.
std::optional<int> ReadZone(DateReader& r) {
  if (r.At('+') || r.At('-')) return ReadNumericZone(r);
  if (!r.At('w')) return 0;  // no zone written
  struct Named {
    const char* name;
    int hours;
  };
  static constexpr Named kZones[] = {{"UT", 0},   {"GMT", 0},  {"UTC", 0},  {"Z", 0},    {"EST", -5}, {"EDT", -4},
                                     {"CST", -6}, {"CDT", -5}, {"MST", -7}, {"MDT", -6}, {"PST", -8}, {"PDT", -7}};
  int zone = 0;  // military letters and unknown names count as +0000 (§4.3)
  for (const Named& z : kZones)
    if (SameText(r.Text(), z.name)) zone = z.hours * 60;
  r.Next();
  // "GMT+0100", as some scripts write it: the offset is what counts.
  if (zone == 0 && (r.At('+') || r.At('-'))) return ReadNumericZone(r);
  return zone;
}

}  // namespace

// RFC 5322 §2.2.3 unfolding.
std::string UnfoldHeaderValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\r' && i + 2 < value.size() && value[i + 1] == '\n' && IsBlank(value[i + 2])) {
      ++i;
      continue;
    }
    if (value[i] == '\n' && i + 1 < value.size() && IsBlank(value[i + 1])) continue;
    out += value[i];
  }
  return out;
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
    if (havePending && !SameText(pendingCharset, word->charset)) flush();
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

// RFC 5322 §3.4 address-list, with §4.4 obs-addr-list, obs-route and groups.
std::vector<TMailAddress> ParseAddressList(std::string_view value) {
  const std::string unfolded = UnfoldHeaderValue(value);
  const std::vector<Token> tokens = TokenizeAddressList(unfolded);
  std::vector<TMailAddress> out;
  AddressElement el;
  bool inAngle = false, inRoute = false;
  for (const Token& t : tokens) {
    if (t.kind == TokenKind::Comment) {
      el.comments.emplace_back(&t, el.before.size());
      continue;
    }
    if (inAngle) {
      if (t.Is('>')) {
        inAngle = false;
        continue;
      }
      if (t.Is('<')) continue;
      // A "," or ";" outside a route means the ">" is missing.
      if (t.Is(';') || (t.Is(',') && !inRoute)) {
        inAngle = false;
        FinishElement(el, out);
        continue;
      }
      // An obsolete route ("<@a,@b:u@d>") runs from a leading "@" to ":";
      // commas inside it do not end the mailbox.
      if (el.angle.empty() && t.Is('@')) inRoute = true;
      if (t.Is(':')) inRoute = false;
      el.angle.push_back(&t);
      continue;
    }
    if (t.Is(',') || t.Is(';')) {
      FinishElement(el, out);
      continue;
    }
    if (t.Is(':') && !el.hasAngle && !HasAt(el.before)) {
      el = AddressElement{};  // a group's name; its members follow as mailboxes
      continue;
    }
    if (t.Is('<')) {
      if (el.hasAngle) {
        // "A <a@x.org> B <b@y.org>": a comma is missing; the words after
        // the first ">" name the second mailbox.
        AddressElement next;
        next.before = std::move(el.after);
        el.after.clear();
        FinishElement(el, out);
        el = std::move(next);
      }
      el.hasAngle = inAngle = true;
      inRoute = false;
      continue;
    }
    if (t.Is('>')) continue;
    (el.hasAngle ? el.after : el.before).push_back(&t);
  }
  FinishElement(el, out);
  return out;
}

std::string FormatAddress(const TMailAddress& address) {
  std::string addr;
  for (char c : address.Address)
    if (c != '\r' && c != '\n') addr += c;
  std::string name = address.Name;
  for (char& c : name)
    if (c == '\r' || c == '\n') c = ' ';
  if (name.empty()) return addr;

  // RFC 5322 §3.2.3 atext; a phrase of atoms separated by single blanks can
  // go unquoted, anything else is written as a quoted string.
  const auto isAtext = [](char c) {
    return IsAlpha(c) || IsDigit(c) || std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != npos;
  };
  bool quote = name.front() == ' ' || name.back() == ' ' || name.find("  ") != npos;
  for (char c : name)
    if (c != ' ' && !isAtext(c)) quote = true;
  std::string out;
  if (quote) {
    out += '"';
    for (char c : name) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  } else {
    out = name;
  }
  out += " <";
  out += addr;
  out += '>';
  return out;
}

// RFC 5322 §3.3 date-time with the §4.3 obsolete forms, plus the asctime()
// order "Sat Dec  5 14:03:09 2026" that some programs still write.
std::optional<TMailDate> ParseMailDate(std::string_view value) {
  std::string storage;
  const std::vector<DateToken> tokens = TokenizeDate(value, storage);
  DateReader r(tokens);
  if (r.At('w') && IsDayName(r.Text())) {
    r.Next();
    r.Skip('.');
  }
  std::optional<int> day, year;
  int month = 0;
  std::optional<TimeOfDay> time;
  if (r.At('n')) {
    day = r.Number(1, 2);
    r.Skip('-');
    if (!day || !r.At('w')) return std::nullopt;
    month = MonthFromName(r.Text());
    r.Next();
    r.Skip('-');
    year = ReadYear(r);
    time = ReadTime(r);
  } else if (r.At('w')) {
    month = MonthFromName(r.Text());
    r.Next();
    day = r.Number(1, 2);
    if (r.At('n') && r.Text().size() == 4) {  // "Dec 5 2026 14:03:09"
      year = ReadYear(r);
      time = ReadTime(r);
    } else {  // "Dec 5 14:03:09 2026"
      time = ReadTime(r);
      year = ReadYear(r);
    }
  }
  if (!day || !year || !time || month == 0) return std::nullopt;
  if (*day < 1 || *day > DaysInMonth(*year, month)) return std::nullopt;
  const auto zone = ReadZone(r);
  if (!zone) return std::nullopt;

  TMailDate date;
  date.ZoneMinutes = *zone;
  date.UnixSeconds = UnixDaysFromCivil(*year, month, *day) * 86400 + time->hour * 3600 + time->minute * 60 +
                     time->second - std::int64_t{*zone} * 60;
  return date;
}

std::string FormatMailDate(std::int64_t unixSeconds, int zoneMinutes) {
  // Split first so that adding the offset cannot overflow.
  std::int64_t days = unixSeconds / 86400;
  std::int64_t seconds = unixSeconds % 86400;
  if (seconds < 0) {
    seconds += 86400;
    --days;
  }
  seconds += std::int64_t{zoneMinutes} * 60;
  std::int64_t shift = seconds / 86400;
  seconds %= 86400;
  if (seconds < 0) {
    seconds += 86400;
    --shift;
  }
  days += shift;
  const CivilDate date = CivilFromDays(days);
  const int weekday = static_cast<int>(((days % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
  const std::int64_t zoneAbs = std::llabs(std::int64_t{zoneMinutes});
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, "%.3s, %02d %.3s %04lld %02d:%02d:%02d %c%02lld%02lld", kDayNames[weekday],
                date.day, kMonthNames[date.month - 1], static_cast<long long>(date.year),
                static_cast<int>(seconds / 3600), static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60),
                zoneMinutes < 0 ? '-' : '+', static_cast<long long>(zoneAbs / 60),
                static_cast<long long>(zoneAbs % 60));
  return buffer;
}

// ---------------------------------------------------------------------------
// Content-Type and Content-Disposition

namespace {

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

struct RawParameter {
  std::string value;
  bool extended = false;  // RFC 2231 "name*=" or "name*N*="
};

struct CollectedParameter {
  std::string name;
  std::optional<std::string> plain;
  std::optional<std::string> extended;          // "name*="
  std::map<unsigned, RawParameter> sections;    // "name*N=" / "name*N*="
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

std::string JoinParameter(const CollectedParameter& p) {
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
  std::vector<CollectedParameter> collected;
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
    std::string name = LowerText(rawName);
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
                     std::all_of(rest.begin(), rest.end(), [](char c) { return IsDigit(c); });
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
    if (added) collected.push_back(CollectedParameter{name, {}, {}, {}});
    CollectedParameter* const it = &collected[slot->second];
    // The first occurrence of each form counts.
    if (section) {
      it->sections.emplace(*section, RawParameter{std::move(value), extended});
    } else if (extended) {
      if (!it->extended) it->extended = std::move(value);
    } else if (!it->plain) {
      it->plain = std::move(value);
    }
  }
  std::vector<TMimeParameter> out;
  out.reserve(collected.size());
  for (const CollectedParameter& p : collected) out.push_back(TMimeParameter{p.name, JoinParameter(p)});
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
    result.Type = LowerText(type);
    result.Subtype = LowerText(subtype);
  }
  result.Parameters = ParseParameters(s, i);
  return result;
}

}  // namespace

std::string TContentType::Param(std::string_view name) const {
  for (const TMimeParameter& p : Parameters)
    if (SameText(p.Name, name)) return p.Value;
  return {};
}

// RFC 2045 §5.1.
TContentType ParseContentType(std::string_view value) { return ParseStructured(value, true); }

// RFC 2183 §2.
TContentType ParseContentDisposition(std::string_view value) { return ParseStructured(value, false); }

}  // namespace pelmo
