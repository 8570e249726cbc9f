/*
 * Table-driven tests fix the exact behaviour of the header-analysis helpers. They cover reading a
 * header value, pulling bracketed IPv4 addresses from Received lines and joining them, checking
 * and normalizing IP text and wildcard patterns, comparing two patterns octet by octet, picking a
 * top-level domain from a line, and matching file names against wildcard patterns. Each test fills
 * a vector of named cases and loops over it under SCOPED_TRACE, so a failing row reports its name.
 * Rows record edge cases such as unchecked ranges and ignored trailing text, so changing any
 * helper's handling of them shows up here.
 */
#include "classify/HeaderAnalysis.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace pelmo {
namespace {

// ---------------------------------------------------------------------------
// Header values

TEST(ExtractHeaderValue, FirstMatchingLineTrimmed) {
  // The sample mixes CRLF, LF and a lone CR line end. It also holds a folded continuation line, a
  // second Subject in different case, an empty Cc value, and a blank line followed by a body line,
  // so each row below targets one of these.
  const std::string header =
      "Received: from a\r\n"
      "\tby b\r\n"
      "subject:   Hello there \t\r\n"
      "Subject: second\r\n"
      "To: x@example.com\n"
      "X-Lone-Cr: one\rX-After-Cr: two\r\n"
      "Cc:\r\n"
      "\r\n"
      "X-Body: body\r\n";
  struct Case {
    const char* name;
    std::string field;
    std::string expected;
  };
  // The field name matches case-insensitively at a line start, and the value is cut by the name's
  // length. The name must therefore include its colon, or the colon and spaces stay in the value.
  // An empty name yields an empty string, not the first line.
  const std::vector<Case> cases = {
      {"case-insensitive, first of two, trimmed", "Subject:", "Hello there"},
      {"continuation line not joined", "Received:", "from a"},
      {"LF line end", "To:", "x@example.com"},
      {"line before a lone CR", "X-Lone-Cr:", "one"},
      {"line after a lone CR", "X-After-Cr:", "two"},
      {"empty value", "Cc:", ""},
      {"all lines are searched, body too", "X-Body:", "body"},
      {"absent", "From:", ""},
      {"name without colon cuts by its length", "Subject", ":   Hello there"},
      {"empty name", "", ""},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE tags any failure inside the loop with the case name, since every row calls the
    // same assertion.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ExtractHeaderValue(header, c.field), c.expected);
  }
}

// ---------------------------------------------------------------------------
// Received lines

TEST(ExtractBracketedIp, Table) {
  struct Case {
    const char* name;
    std::string line;
    std::optional<std::string> expected;
  };
  // Either bracket kind may open or close a candidate. A candidate survives only if it holds
  // nothing but digits and dots and neither starts nor ends with a dot; otherwise the search moves
  // on to the next bracket. The dot count is not checked, so "42" and "10.1" come back unchanged.
  // With no opening bracket, the candidate runs from the start of the line.
  const std::vector<Case> cases = {
      {"host name and square-bracketed address",
       "Received: from mail.example.com (mail.example.com [192.0.2.7])", "192.0.2.7"},
      {"round brackets", "Received: from x (10.1.2.3) by y", "10.1.2.3"},
      {"round opens, square closes", "from x (10.1.2.3] by y", "10.1.2.3"},
      {"square opens, round closes", "from x [10.1.2.3) by y", "10.1.2.3"},
      {"first address wins", "from [1.1.1.1] ([2.2.2.2])", "1.1.1.1"},
      {"bare number returned as it is", "from host [42]", "42"},
      {"short address returned as it is", "from host (10.1)", "10.1"},
      {"words and an unbracketed number", "Received: from host (helo 42)", std::nullopt},
      {"dropped candidate, later one found", "from (host 1) [10.0.0.1]", "10.0.0.1"},
      {"candidate with a letter dropped", "from [10.0.0.1a]", std::nullopt},
      {"IPv6 literal", "from x ([IPv6:2001:db8::1])", std::nullopt},
      {"IPv6 digits only", "from x [2001:db8::1]", std::nullopt},
      {"host name in brackets", "from x [mail.example.com]", std::nullopt},
      {"trailing dot before the bracket", "from [1.2.3.]", std::nullopt},
      {"dot right after the bracket", "from [.1.2.3]", std::nullopt},
      {"no opening bracket: candidate from the line start", "1.2.3.4) rest", "1.2.3.4"},
      {"digit at the line start, closed at once", "5] x", "5"},
      {"bracket and digit at the first two positions", "[7]", "7"},
      {"nested brackets", "[[1.2.3.4]]", "1.2.3.4"},
      {"single character", "]", std::nullopt},
      {"empty line", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ExtractBracketedIp(c.line), c.expected);
  }
}

TEST(CollectReceivedIps, Table) {
  // Only lines beginning with "Received: from " in any case are used. The "by internal" line has
  // no from, and the folded "\tfor" line is not joined, so three addresses come out, newest hop
  // first.
  const std::vector<std::string> threeHops = {
      "Return-Path: <a@example.com>",
      "Received: from c.example (c.example [192.0.2.3]) by mx",
      "Received: by internal.example; Mon, 1 Jan 2024",
      "Received: from b.example ([192.0.2.2]) by c.example",
      "\tfor <a@example.com>",
      "received: FROM a.example (a.example [192.0.2.1])",
      "Subject: hi",
  };
  // The localhost line has round brackets but no digit-only candidate, so it yields no address.
  const std::vector<std::string> firstWithoutAddress = {
      "Received: from localhost (localhost)",
      "Received: from a.example ([192.0.2.1])",
  };
  const std::vector<std::string> folded = {
      "Received: from a.example",
      "\t(a.example [192.0.2.1]) by mx",
  };
  const std::vector<std::string> lastWithoutAddress = {
      "Received: from a.example ([192.0.2.1])",
      "Received: from b.example (no address)",
  };
  const std::vector<std::string> inBody = {
      "Subject: hi",
      "",
      "Received: from forwarded.example ([198.51.100.9])",
  };
  // "from[" lacks the blank after from, and the second line has nothing after from, so neither
  // counts.
  const std::vector<std::string> noBlank = {
      "Received: from[192.0.2.1]",
      "Received: from",
  };
  struct Case {
    const char* name;
    const std::vector<std::string>* lines;
    bool allLines;
    std::string expected;
  };
  // With allLines true, every matching line in the vector is used, body lines too, and the
  // addresses are comma-joined with no trailing comma. With false, only the first matching line is
  // read, so an address-less first hop gives an empty result even when later lines have one.
  const std::vector<Case> cases = {
      {"all hops in header order", &threeHops, true, "192.0.2.3,192.0.2.2,192.0.2.1"},
      {"first hop only", &threeHops, false, "192.0.2.3"},
      {"first line without an address stops the search", &firstWithoutAddress, false, ""},
      {"line without an address skipped", &firstWithoutAddress, true, "192.0.2.1"},
      {"address on a continuation line not seen", &folded, true, ""},
      {"no trailing comma when the last line has none", &lastWithoutAddress, true, "192.0.2.1"},
      {"all lines includes the body", &inBody, true, "198.51.100.9"},
      {"the blank after from is required", &noBlank, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CollectReceivedIps(*c.lines, c.allLines), c.expected);
  }
  // An empty vector gives an empty string rather than failing.
  EXPECT_EQ(CollectReceivedIps({}, true), "");
}

// ---------------------------------------------------------------------------
// IP addresses and patterns

TEST(IsValidIpAddress, Table) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
    std::string cleaned;
  };
  const std::vector<Case> cases = {
      {"address followed by text", "10.1.2.3 more text", true, "10.1.2.3"},
      {"address followed by a letter", "10.1.2.3x", true, "10.1.2.3"},
      {"no range check", "999.1.1.1", true, "999.1.1.1"},
      {"three parts", "10.1.2", false, "10.1.2"},
      {"five parts", "1.2.3.4.5", false, "1.2.3.4.5"},
      {"letters", "a.b.c.d", false, ""},
      {"empty middle part", "1..2.3", false, "1..2.3"},
      {"empty first part", ".1.2.3", false, ".1.2.3"},
      {"empty last part", "1.2.3.", false, "1.2.3."},
      {"leading blank", " 1.2.3.4", false, ""},
      {"empty", "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TIpAddressCheck r = IsValidIpAddress(c.text);
    EXPECT_EQ(r.valid, c.valid);
    EXPECT_EQ(r.cleaned, c.cleaned);
  }
}

TEST(ParseIpPattern, Table) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    TIpOctets octets;
  };
  // Octets default to 255 for a wildcard or missing part, and a failing part becomes -1 and stops
  // parsing, so later octets stay 255. A part followed by a dot must be a lone '*' or a
  // non-negative number that fits in 32 bits. The final part, with no dot after it, reads junk or
  // overflow as 0 and still succeeds. Parts past the fourth are ignored. Example: "192.168.*"
  // gives {192,168,255,255}.
  const std::vector<Case> cases = {
      {"full address", "192.0.2.7", true, {192, 0, 2, 7}},
      {"trailing wildcard", "192.168.*", true, {192, 168, 255, 255}},
      {"wildcard in the middle", "10.*.3.4", true, {10, 255, 3, 4}},
      {"junk in a middle part fails", "1.x.3.4", false, {1, -1, 255, 255}},
      {"junk in the last part reads as 0", "1.2.3.x", true, {1, 2, 3, 0}},
      {"number then junk in the last part", "1.2.3.4x", true, {1, 2, 3, 0}},
      {"single number", "10", true, {10, 255, 255, 255}},
      {"two parts", "10.20", true, {10, 20, 255, 255}},
      {"text ending in a dot", "1.2.", true, {1, 2, 255, 255}},
      {"empty first part fails", ".1", false, {-1, 255, 255, 255}},
      {"empty middle part fails", "1..3", false, {1, -1, 255, 255}},
      {"asterisk with more in the part fails", "1.*x.3", false, {1, -1, 255, 255}},
      {"parts beyond the fourth ignored", "1.2.3.4.5", true, {1, 2, 3, 4}},
      {"junk beyond the fourth ignored", "1.2.3.4.x.y", true, {1, 2, 3, 4}},
      {"junk in the fourth part before a dot fails", "1.2.3.x.5", false, {1, 2, 3, -1}},
      {"values above 255 kept", "300.1.2.3", true, {300, 1, 2, 3}},
      {"all wildcards", "*.*.*.*", true, {255, 255, 255, 255}},
      {"empty text", "", true, {255, 255, 255, 255}},
      {"middle part beyond 32 bits fails", "99999999999999.1", false, {-1, 255, 255, 255}},
      {"last part beyond 32 bits reads as 0", "1.99999999999999", true, {1, 0, 255, 255}},
      {"largest 32-bit value", "2147483647.1", true, {2147483647, 1, 255, 255}},
      {"negative number is not a number", "-1.2", false, {-1, 255, 255, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TIpPatternParse r = ParseIpPattern(c.text);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.octets, c.octets);
  }
}

TEST(NormalizeIpPattern, Table) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"wildcards spelled out", "192.168.*.*", "192.168.255.255"},
      {"bare number padded", "10", "10.255.255.255"},
      {"letters cut off", "12abc", "12.255.255.255"},
      {"cut at a blank", "1.2 3", "1.2.255.255"},
      {"one trailing dot removed", "10.", "10.255.255.255"},
      {"full address unchanged", "1.2.3.4", "1.2.3.4"},
      {"full address with trailing dot", "1.2.3.4.", "1.2.3.4"},
      {"lone asterisk", "*", "255.255.255.255"},
      {"asterisk then letters", "*abc", "255.255.255.255"},
      {"255 allowed", "1.255", "1.255.255.255"},
      {"leading zeros kept", "01.2", "01.2.255.255"},
      {"parts beyond the fourth kept unchecked", "1.2.3.4.999", "1.2.3.4.999"},
      {"part above 255", "300.1", std::nullopt},
      {"256", "1.256", std::nullopt},
      {"two trailing dots leave an empty part", "10..", std::nullopt},
      {"empty middle part", "1..2", std::nullopt},
      {"asterisk glued to a digit", "1*", std::nullopt},
      {"number beyond 32 bits", "99999999999999", std::nullopt},
      {"empty", "", std::nullopt},
      {"starts with a dot", ".1", std::nullopt},
      {"starts with a letter", "x1", std::nullopt},
      {"starts with a blank", " 1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NormalizeIpPattern(c.text), c.expected);
  }
}

TEST(CompareIpPatterns, Table) {
  struct Case {
    const char* name;
    std::string a;
    std::string b;
    bool match;
    std::string prefix;
    int count;
  };
  const std::vector<Case> cases = {
      {"pattern matches address", "192.168.*", "192.168.4.4", true, "192.168.*", 2},
      {"last octet differs", "192.168.1.1", "192.168.1.2", false, "192.168.1.*", 3},
      {"equal addresses", "10.1.2.3", "10.1.2.3", true, "10.1.2.3", 4},
      {"one-octet pattern", "10.*", "10.1.2.3", true, "10.*", 1},
      {"wildcard on the address side", "10.1.2.3", "10.*", true, "10.*", 1},
      {"prefix stops at a wildcard", "10.*.3.4", "10.2.3.4", true, "10.*", 1},
      {"wildcard on both sides ends the prefix", "10.*.3.4", "10.*.3.4", true, "10.*", 1},
      {"a literal 255 is a wildcard", "10.255.1.1", "10.255.1.1", true, "10.*", 1},
      {"first octet differs", "2.1.1.1", "1.1.1.1", false, "", 0},
      {"all wildcards", "*", "1.2.3.4", true, "", 0},
      {"later octet differs after a wildcard", "10.*.3.4", "10.2.9.4", false, "10.*", 1},
      {"failed parse", "1.x.3.4", "1.2.3.4", false, "", 0},
      {"failed parse on the other side", "1.2.3.4", "1..3.4", false, "", 0},
      {"values above 255 compared as numbers", "300.1.2.3", "300.1.2.4", false, "300.1.2.*", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TIpCompareResult r = CompareIpPatterns(c.a, c.b);
    EXPECT_EQ(r.match, c.match);
    EXPECT_EQ(r.prefix, c.prefix);
    EXPECT_EQ(r.count, c.count);
  }
}

// ---------------------------------------------------------------------------
// Domains

TEST(ExtractTopLevelDomain, Table) {
  struct Case {
    const char* name;
    std::string line;
    std::string expected;
  };
  // The taken span starts after the first '<', or at the line start when there is none. It ends at
  // the first '>' after that, or at the line end. The part after the span's last dot is returned,
  // or the whole span when it has no dot. Example: "X: a.b> c.d" has no '<', so the span is "X:
  // a.b" and the result is "b".
  const std::vector<Case> cases = {
      {"Message-ID ending in .co.uk", "Message-ID: <20240101.1234@mail.example.co.uk>", "uk"},
      {"Return-Path", "Return-Path: <bounce@lists.example.org>", "org"},
      {"text after the bracket ignored", "From: Ann <ann@example.de> (Ann.Example)", "de"},
      {"only the first bracket pair", "To: <a@b.fr>, <c@d.it>", "fr"},
      {"no brackets: last dot of the line",
       "Received: from a.example (b [192.0.2.1]) by mx.example.net id 12.34; Mon, 1 Jan 2024",
       "34; Mon, 1 Jan 2024"},
      {"closing bracket without an opening one", "X: a.b> c.d", "b"},
      {"closing bracket before the opening one", "X: a>b<c.d>e", "d"},
      {"no dot: the whole bracketed text", "From: <root@localhost>", "root@localhost"},
      {"ends in a dot", "To: <a@example.>", ""},
      {"empty brackets", "Return-Path: <>", ""},
      {"empty line", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ExtractTopLevelDomain(c.line), c.expected);
  }
}

// ---------------------------------------------------------------------------
// Wildcard file names

TEST(MatchWildcardName, Table) {
  struct Case {
    const char* name;
    std::string file;
    std::string pattern;
    bool expected;
  };
  // Name and pattern split at their last dot into base and extension, but a backslash or colon
  // after that dot means there is no extension. Comparison is case-sensitive. '*' in the pattern
  // accepts the rest of that part, and '?' on either side accepts any character or none. A dotless
  // pattern matches only a dotless name. With a '?' in the base, extension "ex" still matches
  // "exe", yet the same pair without wildcards does not.
  const std::vector<Case> cases = {
      {"any base", "report.pdf", "*.pdf", true},
      {"question mark", "abc.exe", "a?c.exe", true},
      {"question mark, other letter differs", "abd.exe", "a?c.exe", false},
      {"case-sensitive extension", "Report.PDF", "*.pdf", false},
      {"upper-case pattern", "a.exe", "*.EXE", false},
      {"dotless pattern does not match a dotted name", "virus.exe", "virus*", false},
      {"any extension", "virus.exe", "virus*.*", true},
      {"dotless pattern matches a dotless name", "virus", "virus*", true},
      {"any dotted name needs a dot", "virus", "*.*", false},
      {"lone asterisk needs a dotless name", "virus.exe", "*", false},
      {"question mark in the name", "a?c.exe", "abc.exe", true},
      {"question marks on both sides", "a?c.exe", "ab?.exe", true},
      {"dotless pattern of question marks vs dotted name", "ab.exe", "ab??exe", false},
      {"text after an asterisk ignored", "abc.exe", "a*z.exe", true},
      {"only the last dot starts the extension", "file.tar.gz", "*.gz", true},
      {"inner extension is part of the base", "file.tar.gz", "*.tar", false},
      {"question mark also matches a missing character", "ab.exe", "ab?.exe", true},
      {"padding lets a shorter extension match a longer one", "a.exe", "?.ex", true},
      {"extension differs", "a.exe", "?.com", false},
      {"no wildcards: exact", "a.exe", "a.exe", true},
      {"no wildcards: case-sensitive", "A.exe", "a.exe", false},
      {"no wildcards: no prefix match", "a.exe", "a.ex", false},
      {"backslash after the last dot: no extension", "C:\\mail.d\\virus", "*", true},
      {"colon after the last dot: no extension", "x.y:stream", "*", true},
      {"backslash before the last dot", "C:\\mail.d\\virus.exe", "*.exe", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MatchWildcardName(c.file, c.pattern), c.expected);
  }
}

TEST(MatchWildcardName, LongNamesCompareOnlyTheFirst510Positions) {
  const std::string a520(520, 'a');
  // Dotless, both longer than 510: a difference from position 511 on is not seen.
  EXPECT_TRUE(MatchWildcardName(a520 + "x", "?" + a520.substr(1) + "y"));
  // A difference at the 510th position is.
  std::string late = std::string(509, 'a') + "b" + std::string(20, 'a');
  // The pattern's first character is '?', so the only real difference is the 'b' at index 509, and
  // it is within the compared width.
  EXPECT_FALSE(MatchWildcardName(a520, "?" + late.substr(1)));
  // A base beyond 255 characters is not shortened, so it pushes the
  // extension out of place and "*.exe" no longer matches.
  EXPECT_FALSE(MatchWildcardName(std::string(300, 'a') + ".exe", "*.exe"));
  // At exactly 255 characters the base still fits, so the extension stays in place and matches.
  EXPECT_TRUE(MatchWildcardName(std::string(255, 'a') + ".exe", "*.exe"));
  // A pattern base of 300 '?' is as long as the name's base, so both extensions line up again.
  EXPECT_TRUE(MatchWildcardName(std::string(300, 'a') + ".exe", std::string(300, '?') + ".exe"));
}

}  // namespace
}  // namespace pelmo
