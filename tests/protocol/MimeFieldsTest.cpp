/*
 * Tests the header decoding in MimeFields: encoded words into UTF-8, and Content-Type and
 * Content-Disposition values into a type, a subtype and an ordered parameter list. The tables feed
 * header text to DecodeEncodedWords, ParseContentType and ParseContentDisposition. ExpectParsed
 * then compares Type, Subtype and Parameters against the expected pairs, in order. The rows pin
 * down lenient handling of malformed input: what stays literal, what is skipped, and which
 * spelling of a parameter wins. They also cover continued and charset-tagged parameters and
 * case-insensitive lookup through Param.
 */
#include "protocol/MimeFields.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "protocol/MimeCodecs.h"
#include "support/TestSupport.h"

namespace pelmo {
namespace {

using test::CaseName;

struct TextCase {
  const char* name;
  std::string input;
  std::string expected;
};

// ---------------------------------------------------------------------------
// RFC 2047 encoded words

class EncodedWordsTest : public testing::TestWithParam<TextCase> {};

TEST_P(EncodedWordsTest, DecodesToUtf8) {
  const std::string out = DecodeEncodedWords(GetParam().input);
  EXPECT_EQ(out, GetParam().expected);
  // Every decoded result must also be valid UTF-8, whatever bytes the words or raw text held.
  EXPECT_TRUE(IsValidUtf8(out));
}

// Blanks or folds between adjacent words vanish, but blanks next to plain text stay. Bytes of one
// character split over two words are joined before conversion. Words glued to text or to each
// other still decode. Malformed words stay exactly as typed, and in "=?=?utf-8?q?x?=" only the
// second "=?" starts a word, giving "=?x". Raw 8-bit text outside words is kept if it is valid
// UTF-8, and otherwise read as Windows-1252.
INSTANTIATE_TEST_SUITE_P(
    Cases, EncodedWordsTest,
    testing::Values(
        TextCase{"PlainAscii", "Hello world", "Hello world"},
        TextCase{"QLatin1WithUnderscores", "=?iso-8859-1?q?caf=E9_au_lait?=", "caf\xC3\xA9 au lait"},
        TextCase{"BUtf8", "=?UTF-8?B?SsO2cmc=?=", "J\xC3\xB6rg"},
        TextCase{"LowerCaseB", "=?utf-8?b?SsO2cmc=?=", "J\xC3\xB6rg"},
        TextCase{"BlankBetweenWordsDropped", "=?utf-8?q?a?= =?utf-8?q?b?=", "ab"},
        TextCase{"FoldBetweenWordsDropped", "=?utf-8?q?a?=\r\n\t=?utf-8?q?b?=", "ab"},
        TextCase{"BlankBeforeTextKept", "=?utf-8?q?a?= b", "a b"},
        TextCase{"BlankAfterTextKept", "Re: =?utf-8?q?b?=", "Re: b"},
        TextCase{"CharacterSplitAcrossWords", "=?utf-8?q?=C3?= =?utf-8?q?=A9?=", "\xC3\xA9"},
        TextCase{"DifferentCharsetsAdjacent", "=?iso-8859-1?q?=E9?= =?utf-8?q?=C3=A9?=", "\xC3\xA9\xC3\xA9"},
        TextCase{"LanguageSuffix", "=?utf-8*en?q?hi?=", "hi"},
        TextCase{"GluedToText", "Re:=?utf-8?q?caf=C3=A9?=!", "Re:caf\xC3\xA9!"},
        TextCase{"GluedWords", "=?utf-8?q?a?==?utf-8?q?b?=", "ab"},
        TextCase{"UnknownCharsetAscii", "=?x-unknown?q?abc?=", "abc"},
        TextCase{"EmptyText", "x=?utf-8?q?" "?=y", "xy"},
        TextCase{"UnknownEncodingStays", "=?utf-8?x?abc?=", "=?utf-8?x?abc?="},
        TextCase{"UnterminatedStays", "=?utf-8?q?abc", "=?utf-8?q?abc"},
        TextCase{"BlankInsideStays", "=?utf-8?q?a b?=", "=?utf-8?q?a b?="},
        TextCase{"EmptyCharsetStays", "=??q?a?=", "=??q?a?="},
        TextCase{"BadBase64Stays", "=?utf-8?b?!!!?=", "=?utf-8?b?!!!?="},
        TextCase{"MalformedThenGood", "=?=?utf-8?q?x?=", "=?x"},
        TextCase{"BlanksAroundMalformedKept", "=?utf-8?q?a?= =?bad =?utf-8?q?b?=", "a =?bad b"},
        TextCase{"RawWindows1252Outside", "Caf\xE9 =?utf-8?q?x?=", "Caf\xC3\xA9 x"},
        TextCase{"RawSmartQuotes", "\x93quoted\x94", "\xE2\x80\x9Cquoted\xE2\x80\x9D"},
        TextCase{"RawUtf8Kept", "Caf\xC3\xA9", "Caf\xC3\xA9"}),
    CaseName<TextCase>);

TEST(EncodedWordsTest, BrokenUtf8InsideWordStillGivesUtf8) {
  // Invalid bytes, a truncated sequence, and a lead byte whose continuation lies in the next word
  // or in plain text.
  for (const char* input : {"=?utf-8?q?=FF=FE?=", "=?utf-8?b?wg==?= tail", "=?utf-8?q?=C3?= x"})
    EXPECT_TRUE(IsValidUtf8(DecodeEncodedWords(input))) << input;
}

// ---------------------------------------------------------------------------
// Content-Type and Content-Disposition

struct ParamCase {
  const char* name;
  std::string input;
  // Expected in lower case; for Content-Disposition, type holds the disposition and subtype stays
  // empty.
  std::string type, subtype;
  // Names are expected in lower case, since "URL*0" must come back as "url".
  std::vector<std::pair<std::string, std::string>> parameters;  // in order
};

void ExpectParsed(const TContentType& ct, const ParamCase& c) {
  EXPECT_EQ(ct.Type, c.type);
  EXPECT_EQ(ct.Subtype, c.subtype);
  std::vector<std::pair<std::string, std::string>> got;
  // Copies into plain pairs so the whole list, order included, compares in one assertion.
  for (const auto& p : ct.Parameters) got.emplace_back(p.Name, p.Value);
  EXPECT_EQ(got, c.parameters);
}

class ContentTypeTest : public testing::TestWithParam<ParamCase> {};

TEST_P(ContentTypeTest, Parses) { ExpectParsed(ParseContentType(GetParam().input), GetParam()); }

// Type, subtype and parameter names fold to lower case, but values do not. Comments are dropped,
// yet parentheses inside a value stay. Missing semicolons are tolerated, and unquoted values may
// hold blanks up to the next ';'. Boundaries are never decoded. Numbered sections join by index
// even out of order, so b, a, c at indices 1, 0, 2 give "abc". Starred sections are
// percent-decoded from their charset, keeping bad escapes. The first plain duplicate wins, junk is
// skipped, and an unclosed quote or comment runs to the end. Without a valid subtype, both type
// and subtype are empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, ContentTypeTest,
    testing::Values(
        ParamCase{"Simple", "text/plain", "text", "plain", {}},
        ParamCase{"CaseFolded", "Text/HTML; CharSet=\"UTF-8\"", "text", "html", {{"charset", "UTF-8"}}},
        ParamCase{"BlanksAndComments", " text / plain (body) ; charset = us-ascii (Plain text)", "text", "plain",
                  {{"charset", "us-ascii"}}},
        ParamCase{"CommentGluedToValue", "text/plain; charset=us-ascii(Plain text); format=flowed", "text", "plain",
                  {{"charset", "us-ascii"}, {"format", "flowed"}}},
        ParamCase{"ParenthesesInsideValue", "application/pdf; name=report(1).pdf", "application", "pdf",
                  {{"name", "report(1).pdf"}}},
        ParamCase{"QuotedBoundary", "multipart/mixed; boundary=\"----=_Part_1\"", "multipart", "mixed",
                  {{"boundary", "----=_Part_1"}}},
        ParamCase{"UnquotedBoundaryWithEquals", "multipart/alternative; boundary=----=_NextPart_000_0001",
                  "multipart", "alternative", {{"boundary", "----=_NextPart_000_0001"}}},
        ParamCase{"BoundaryNeverDecoded", "multipart/mixed; boundary=\"=?utf-8?q?x?=\"", "multipart", "mixed",
                  {{"boundary", "=?utf-8?q?x?="}}},
        ParamCase{"QuotedPairs", R"(application/octet-stream; name="a \"b\".txt")", "application", "octet-stream",
                  {{"name", "a \"b\".txt"}}},
        ParamCase{"MissingSemicolons", "text/plain charset=utf-8 format=flowed", "text", "plain",
                  {{"charset", "utf-8"}, {"format", "flowed"}}},
        ParamCase{"Folded", "multipart/mixed;\r\n\tboundary=\"abc\"", "multipart", "mixed", {{"boundary", "abc"}}},
        ParamCase{"Rfc2231Continuations",
                  "message/external-body; access-type=URL;\r\n URL*0=\"ftp://\";\r\n URL*1=\"cs.utk.edu/pub/x\"",
                  "message", "external-body", {{"access-type", "URL"}, {"url", "ftp://cs.utk.edu/pub/x"}}},
        ParamCase{"Rfc2231SectionsOutOfOrder", "text/plain; name*1=\"b\"; name*0=\"a\"; name*2=c", "text", "plain",
                  {{"name", "abc"}}},
        ParamCase{"Rfc2231Extended", "application/x-stuff; title*=us-ascii'en-us'This%20is%20%2A%2A%2Afun%2A%2A%2A",
                  "application", "x-stuff", {{"title", "This is ***fun***"}}},
        ParamCase{"Rfc2231ExtendedContinuations",
                  "application/x-stuff; title*0*=us-ascii'en'This%20is%20even%20more%20;"
                  " title*1*=%2A%2A%2Afun%2A%2A%2A%20; title*2=\"isn't it!\"",
                  "application", "x-stuff", {{"title", "This is even more ***fun*** isn't it!"}}},
        ParamCase{"Rfc2231Latin1", "application/pdf; name*=iso-8859-1''R%E9sum%E9.pdf", "application", "pdf",
                  {{"name", "R\xC3\xA9sum\xC3\xA9.pdf"}}},
        ParamCase{"Rfc2231BadEscapeKept", "application/pdf; name*=utf-8''100%.pdf", "application", "pdf",
                  {{"name", "100%.pdf"}}},
        ParamCase{"EncodedWordInQuotes", "application/pdf; name=\"=?UTF-8?B?UsOpc3Vtw6kucGRm?=\"", "application",
                  "pdf", {{"name", "R\xC3\xA9sum\xC3\xA9.pdf"}}},
        ParamCase{"RawWindows1252Value", "application/pdf; name=\"R\xE9sum\xE9.pdf\"", "application", "pdf",
                  {{"name", "R\xC3\xA9sum\xC3\xA9.pdf"}}},
        ParamCase{"UnquotedValueWithBlanks", "application/x-msdownload; name=invoice 2026.pdf.exe; x=1",
                  "application", "x-msdownload", {{"name", "invoice 2026.pdf.exe"}, {"x", "1"}}},
        ParamCase{"DuplicatePlainFirstWins", "text/plain; charset=utf-8; charset=iso-8859-1", "text", "plain",
                  {{"charset", "utf-8"}}},
        ParamCase{"JunkSkipped", "text/plain; ; =x; junk; \"quoted;junk\"; charset=utf-8;; format=flowed;", "text",
                  "plain", {{"charset", "utf-8"}, {"format", "flowed"}}},
        ParamCase{"EmptyValue", "text/plain; charset=; format=flowed", "text", "plain",
                  {{"charset", ""}, {"format", "flowed"}}},
        ParamCase{"UnclosedQuoteRunsToEnd", "text/plain; name=\"abc; charset=utf-8", "text", "plain",
                  {{"name", "abc; charset=utf-8"}}},
        ParamCase{"UnclosedCommentRunsToEnd", "text/plain (note; charset=utf-8", "text", "plain", {}},
        ParamCase{"NoSubtype", "text; charset=utf-8", "", "", {{"charset", "utf-8"}}},
        ParamCase{"NoSlashAtAll", "text", "", "", {}},
        ParamCase{"SlashWithoutSubtype", "text/; charset=utf-8", "", "", {{"charset", "utf-8"}}},
        ParamCase{"OnlyParameters", "charset=utf-8", "", "", {{"charset", "utf-8"}}},
        ParamCase{"Empty", "", "", "", {}}),
    CaseName<ParamCase>);

class ContentDispositionTest : public testing::TestWithParam<ParamCase> {};

TEST_P(ContentDispositionTest, Parses) { ExpectParsed(ParseContentDisposition(GetParam().input), GetParam()); }

// The disposition value lands in Type. A starred filename beats a plain one wherever either
// appears, and numbered sections beat a plain value. An encoded word split across sections decodes
// only after the sections are joined.
INSTANTIATE_TEST_SUITE_P(
    Cases, ContentDispositionTest,
    testing::Values(
        ParamCase{"Attachment", "Attachment; filename=\"a.pdf\"; size=123", "attachment", "",
                  {{"filename", "a.pdf"}, {"size", "123"}}},
        ParamCase{"Inline", "inline", "inline", "", {}},
        ParamCase{"ExtendedWinsWhenLater", "attachment; filename=\"fallback.pdf\"; filename*=utf-8''R%C3%A9el.pdf",
                  "attachment", "", {{"filename", "R\xC3\xA9" "el.pdf"}}},
        ParamCase{"ExtendedWinsWhenEarlier", "attachment; filename*=utf-8''real.pdf; filename=\"fallback.pdf\"",
                  "attachment", "", {{"filename", "real.pdf"}}},
        ParamCase{"ContinuationsWinOverPlain", "attachment; filename=\"short\"; filename*0=\"long\"; filename*1=\".pdf\"",
                  "attachment", "", {{"filename", "long.pdf"}}},
        ParamCase{"EncodedWordSplitOverSections",
                  "attachment; filename*0=\"=?utf-8?B?UsOpc3V\"; filename*1=\"tw6kucGRm?=\"", "attachment", "",
                  {{"filename", "R\xC3\xA9sum\xC3\xA9.pdf"}}},
        ParamCase{"NoTypeOnlyParameter", "filename=a.pdf", "", "", {{"filename", "a.pdf"}}},
        ParamCase{"MissingSemicolon", "attachment filename=a.pdf", "attachment", "", {{"filename", "a.pdf"}}}),
    CaseName<ParamCase>);

TEST(ContentTypeParamTest, LooksUpWithoutCase) {
  const TContentType ct = ParseContentType("Multipart/Mixed; BOUNDARY=\"b1\"; Charset=utf-8");
  EXPECT_EQ(ct.MediaType(), "multipart/mixed");
  // Lookup ignores case on both sides, so the stored lower-case names match any spelling.
  EXPECT_EQ(ct.Param("boundary"), "b1");
  EXPECT_EQ(ct.Param("CHARSET"), "utf-8");
  // An absent parameter gives an empty string rather than failing.
  EXPECT_EQ(ct.Param("name"), "");
}

}  // namespace
}  // namespace pelmo
