#include "AddressList.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "platform/AsciiText.h"
#include "protocol/HeaderFields.h"
#include "protocol/HeaderSyntax.h"
#include "protocol/MimeFields.h"

namespace pelmo {

using namespace header_syntax;

namespace {

enum class TTokenKind { Atom, Quoted, Comment, Literal, Special };

struct TToken {
  TTokenKind kind = TTokenKind::Atom;
  std::string_view raw;  // as written (quoted strings with their quotes)
  std::string content;   // quoted strings and comments: unescaped inner text
  bool spaceBefore = false;  // blanks or a comment separate it from the previous token

  bool Is(char special) const { return kind == TTokenKind::Special && raw[0] == special; }
};

bool IsAddressSpecial(char c) {
  return c == '<' || c == '>' || c == '@' || c == ',' || c == ';' || c == ':';
}

// RFC 5322 §3.2 lexical tokens of an address list. A quote, parenthesis or
// bracket that is never closed is read as an ordinary character instead, so
// one stray quote does not swallow the rest of the list; once one has been
// found unclosed, later ones of the same kind are taken the same way, which
// keeps the scan linear.
std::vector<TToken> TokenizeAddressList(std::string_view s) {
  std::vector<TToken> tokens;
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
      TToken t{TTokenKind::Quoted, {}, {}, space};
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
      TToken t{TTokenKind::Comment, {}, {}, space};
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
        tokens.push_back(TToken{TTokenKind::Literal, s.substr(i, j + 1 - i), {}, space});
        space = false;
        i = j + 1;
        continue;
      }
      literalsOpen = false;
    }
    if (IsAddressSpecial(c)) {
      tokens.push_back(TToken{TTokenKind::Special, s.substr(i, 1), {}, space});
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
    tokens.push_back(TToken{TTokenKind::Atom, s.substr(i, j - i), {}, space});
    space = false;
    i = j;
  }
  return tokens;
}

using TTokenList = std::vector<const TToken*>;

bool IsAddressPiece(const TToken& t) {
  return t.kind == TTokenKind::Atom || t.kind == TTokenKind::Quoted || t.kind == TTokenKind::Literal;
}

// Two pieces of one addr-spec: written together, or joined by a dot with
// blanks around it (RFC 5322 §4.4 allows CFWS around the dots).
bool PiecesJoin(const TToken& left, const TToken& right) {
  if (!right.spaceBefore) return true;
  const bool leftDot = left.kind == TTokenKind::Atom && left.raw.back() == '.';
  const bool rightDot = right.kind == TTokenKind::Atom && right.raw.front() == '.';
  return leftDot || rightDot;
}

// The tokens of an angle address as written, blanks and comments dropped
// where they cannot belong to the address.
std::string JoinAddressTokens(const TTokenList& tokens) {
  std::string out;
  for (size_t k = 0; k < tokens.size(); ++k) {
    const TToken& t = *tokens[k];
    if (k > 0) {
      const TToken& prev = *tokens[k - 1];
      const bool joined = t.kind == TTokenKind::Special || prev.kind == TTokenKind::Special || PiecesJoin(prev, t);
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
std::string PhraseText(const TTokenList& tokens) {
  std::string out;
  for (size_t k = 0; k < tokens.size(); ++k) {
    const TToken& t = *tokens[k];
    if (k > 0 && t.spaceBefore) out += ' ';
    if (t.kind == TTokenKind::Quoted)
      out += t.content;
    else
      out += t.raw;
  }
  return CleanName(std::move(out));
}

struct TAddressElement {
  TTokenList before;  // phrase (or bare addr-spec) tokens, without comments
  TTokenList angle;   // inside "<...>", without comments
  TTokenList after;   // after the ">"
  // Comments with the number of `before` tokens that preceded each.
  std::vector<std::pair<const TToken*, size_t>> comments;
  bool hasAngle = false;
};

bool HasAt(const TTokenList& tokens) {
  return std::any_of(tokens.begin(), tokens.end(), [](const TToken* t) { return t->Is('@'); });
}

// The name taken from a comment when a mailbox has no display name: the
// first comment between positions [after, afterEnd] (following the
// address, "john@x.org (John Doe)"), else one in [before, beforeEnd].
// Comments inside a bare addr-spec ("john(home)@x.org") are no names.
std::string CommentName(const TAddressElement& el, size_t after, size_t afterEnd, size_t before, size_t beforeEnd) {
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
std::pair<size_t, size_t> AddrSpecAround(const TTokenList& words, size_t from, size_t at) {
  size_t lo = at;
  if (lo > from && (words[lo - 1]->kind == TTokenKind::Atom || words[lo - 1]->kind == TTokenKind::Quoted)) {
    --lo;
    while (lo > from && IsAddressPiece(*words[lo - 1]) && words[lo - 1]->kind != TTokenKind::Literal &&
           PiecesJoin(*words[lo - 1], *words[lo]))
      --lo;
  }
  size_t hi = at + 1;
  if (hi < words.size() && (words[hi]->kind == TTokenKind::Atom || words[hi]->kind == TTokenKind::Literal)) {
    ++hi;
    while (hi < words.size() && IsAddressPiece(*words[hi]) && words[hi]->kind != TTokenKind::Quoted &&
           PiecesJoin(*words[hi - 1], *words[hi]))
      ++hi;
  }
  return {lo, hi};
}

TTokenList Slice(const TTokenList& words, size_t from, size_t to) {
  return TTokenList(words.begin() + static_cast<std::ptrdiff_t>(from), words.begin() + static_cast<std::ptrdiff_t>(to));
}

void Emit(TMailAddress result, std::vector<TMailAddress>& out) {
  if (!result.Name.empty() || !result.Address.empty()) out.push_back(std::move(result));
}

// A mailbox without angle brackets. Several addr-specs with no comma
// between them ("a@x.org b@y.org") are read as several mailboxes, the words
// between them being the next one's name.
void FinishBare(const TAddressElement& el, std::vector<TMailAddress>& out) {
  const TTokenList& words = el.before;
  std::vector<std::pair<size_t, size_t>> addrSpecs;
  for (size_t start = 0;;) {
    const auto at = std::find_if(words.begin() + static_cast<std::ptrdiff_t>(start), words.end(),
                                 [](const TToken* t) { return t->Is('@'); });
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
      for (const TToken* t : words) result.Address += t->raw;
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

void FinishElement(TAddressElement& el, std::vector<TMailAddress>& out) {
  if (!el.hasAngle) {
    if (!el.before.empty()) FinishBare(el, out);  // else nothing but blanks or comments
    el = TAddressElement{};
    return;
  }
  TTokenList& angle = el.angle;
  // RFC 5322 §4.4 obs-route: "@relay1,@relay2:" before the address.
  if (!angle.empty() && angle.front()->Is('@')) {
    auto colon = std::find_if(angle.begin(), angle.end(), [](const TToken* t) { return t->Is(':'); });
    if (colon != angle.end()) angle.erase(angle.begin(), colon + 1);
  }
  TMailAddress result;
  result.Address = JoinAddressTokens(angle);
  result.Name = PhraseText(el.before);
  if (result.Name.empty()) result.Name = CommentName(el, 0, SIZE_MAX, 0, 0);
  Emit(std::move(result), out);
  // "<a@x.org> b@y.org": a second mailbox after a missing comma.
  if (HasAt(el.after)) {
    TAddressElement rest;
    rest.before = std::move(el.after);
    FinishBare(rest, out);
  }
  el = TAddressElement{};
}

}  // namespace

// RFC 5322 §3.4 address-list, with §4.4 obs-addr-list, obs-route and groups.
std::vector<TMailAddress> ParseAddressList(std::string_view value) {
  const std::string unfolded = UnfoldHeaderValue(value);
  const std::vector<TToken> tokens = TokenizeAddressList(unfolded);
  std::vector<TMailAddress> out;
  TAddressElement el;
  bool inAngle = false, inRoute = false;
  for (const TToken& t : tokens) {
    if (t.kind == TTokenKind::Comment) {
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
      el = TAddressElement{};  // a group's name; its members follow as mailboxes
      continue;
    }
    if (t.Is('<')) {
      if (el.hasAngle) {
        // "A <a@x.org> B <b@y.org>": a comma is missing; the words after
        // the first ">" name the second mailbox.
        TAddressElement next;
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
    return IsAsciiAlpha(c) || IsAsciiDigit(c) || std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != npos;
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

}  // namespace pelmo
