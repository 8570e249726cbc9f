/*
 * Tests the MimeCodecs functions: base64 and quoted-printable in both directions, Q decoding for
 * encoded words, conversion of labelled bytes to UTF-8, and the UTF-8 validity check. Most checks
 * are parameterised tables whose rows are named through CaseName and a PrintTo overload, so
 * failures show the row name. Round-trip tests then push AllBytes and the seeded TrickyBytes
 * through encode and decode, and check the line-length and 7-bit rules on the encoder output. The
 * charset tests also convert from several threads at once, and twice in a row on a stateful
 * encoding, to show that calls do not share converter state.
 */
#include "protocol/MimeCodecs.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/TestSupport.h"

namespace pelmo {
namespace {

using namespace std::string_literals;

// Every byte value once, then a few runs: a body no text codec may bend.
std::string AllBytes() {
  std::string s;
  for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
  return s;
}

// Deterministic pseudo-random bytes, biased towards the characters the
// quoted-printable rules care about.
std::string TrickyBytes(uint32_t seed, size_t size) {
  // Line ends, blanks, '=', '.', a letter, two high bytes and NUL: ten bytes where
  // quoted-printable has special rules, so random data hits them often.
  static constexpr char kSpecial[] = {'\r', '\n', ' ', '\t', '=', '.', 'a', '\x80', '\xFF', '\0'};
  std::string s;
  for (size_t i = 0; i < size; ++i) {
    // A linear congruential step that wraps in 32 bits, so a given seed yields the same bytes on
    // every run and every platform.
    seed = seed * 1664525u + 1013904223u;
    // Only the upper bits are used, since the low bits of such a generator repeat with short
    // periods.
    const uint32_t r = seed >> 16;
    // Bit 0 picks the source: a special byte chosen by the next bits, or otherwise the byte held
    // in bits 8 to 15 of r.
    s += (r & 1) ? kSpecial[(r >> 1) % sizeof kSpecial] : static_cast<char>(r >> 8);
  }
  return s;
}

// Names a parameterised case after the table's name field, in test names
// and in failure messages.
using test::CaseName;

struct CodecCase {
  const char* name;
  std::string input;
  std::string expected;
};
// Printing only the row name keeps binary inputs out of gtest's parameter output.
void PrintTo(const CodecCase& c, std::ostream* os) { *os << c.name; }

// ---------------------------------------------------------------------------
// Base64

class Base64DecodeTest : public testing::TestWithParam<CodecCase> {};

TEST_P(Base64DecodeTest, Decodes) {
  EXPECT_EQ(DecodeBase64(GetParam().input), GetParam().expected);
}

// Decoding skips line breaks, blanks and any byte outside the alphabet, and stops at the first
// '=': "Zg==Zm9v" gives "f", and a leading pad gives nothing. Missing padding is accepted ("Zm8"
// gives "fo"). A lone leftover sextet cannot form a byte, so "Zm9vY" gives just "foo".
INSTANTIATE_TEST_SUITE_P(
    Cases, Base64DecodeTest,
    testing::Values(
        // RFC 4648 §10 test vectors.
        CodecCase{"Empty", "", ""}, CodecCase{"OneByte", "Zg==", "f"},
        CodecCase{"TwoBytes", "Zm8=", "fo"}, CodecCase{"ThreeBytes", "Zm9v", "foo"},
        CodecCase{"FourBytes", "Zm9vYg==", "foob"}, CodecCase{"FiveBytes", "Zm9vYmE=", "fooba"},
        CodecCase{"SixBytes", "Zm9vYmFy", "foobar"},
        CodecCase{"CrLfLines", "Zm9v\r\nYmFy\r\n", "foobar"},
        CodecCase{"LfLinesAndBlanks", " Zm9v\n\tYm Fy \n", "foobar"},
        CodecCase{"JunkSkipped", "Zm*9v!Y-m_F\x80y", "foobar"},
        CodecCase{"StopsAtFirstPad", "Zg==Zm9v", "f"},
        CodecCase{"PadInsideGroup", "Zm9=vYmFy", "fo"},
        CodecCase{"LeadingPad", "=Zm9v", ""},
        CodecCase{"MissingPadTwoBytes", "Zm8", "fo"},
        CodecCase{"MissingPadOneByte", "Zm9vYg", "foob"},
        CodecCase{"LoneSextetDropped", "Zm9vY", "foo"},
        CodecCase{"SinglePad", "Zg=", "f"},
        CodecCase{"HighBits", "//7/", "\xFF\xFE\xFF"},
        CodecCase{"PlusAndSlash", "+/+/", "\xFB\xFF\xBF"},
        CodecCase{"NulBytes", "AAAA", "\0\0\0"s}),
    CaseName<CodecCase>);

struct Base64EncodeCase {
  const char* name;
  std::string input;
  // Output characters per line, with CR LF between lines and none after the last; 0 means a single
  // unbroken line.
  size_t lineLength;
  std::string expected;
};
void PrintTo(const Base64EncodeCase& c, std::ostream* os) { *os << c.name; }

class Base64EncodeTest : public testing::TestWithParam<Base64EncodeCase> {};

TEST_P(Base64EncodeTest, Encodes) {
  const auto& c = GetParam();
  EXPECT_EQ(EncodeBase64(c.input, c.lineLength), c.expected);
}

// 57 bytes are 19 groups, exactly 76 characters, so no break follows. 58 bytes add a second line
// "AA==". With a line length of 3 the breaks fall inside four-character groups, so the length
// counts characters, not groups.
INSTANTIATE_TEST_SUITE_P(
    Cases, Base64EncodeTest,
    testing::Values(
        Base64EncodeCase{"Empty", "", 76, ""},
        Base64EncodeCase{"OnePad", "fooba", 76, "Zm9vYmE="},
        Base64EncodeCase{"TwoPads", "foob", 76, "Zm9vYg=="},
        Base64EncodeCase{"NoPad", "foobar", 76, "Zm9vYmFy"},
        Base64EncodeCase{"HighBits", "\xFF\xFE\xFF", 76, "//7/"},
        // 57 bytes fill one 76-character line exactly: no break after it.
        Base64EncodeCase{"FullLineNoBreak", std::string(57, '\0'), 76, std::string(76, 'A')},
        Base64EncodeCase{"SecondLine", std::string(58, '\0'), 76,
                         std::string(76, 'A') + "\r\nAA=="},
        Base64EncodeCase{"ShortLines", "foobar", 4, "Zm9v\r\nYmFy"},
        Base64EncodeCase{"OddLineLength", "foobar", 3, "Zm9\r\nvYm\r\nFy"},
        Base64EncodeCase{"OneLine", std::string(60, '\0'), 0, std::string(80, 'A')}),
    CaseName<Base64EncodeCase>);

TEST(Base64RoundTripTest, EveryLengthAndLineLength) {
  const std::string bytes = AllBytes() + AllBytes();
  for (size_t lineLength : {size_t{0}, size_t{1}, size_t{4}, size_t{76}}) {
    for (size_t len = 0; len <= 70; ++len) {
      // Every window ends at offset 199 and grows by one byte per step, so lengths 0 to 70 cover
      // each remainder modulo 3 at every line length.
      const std::string data = bytes.substr(200 - len, len);
      ASSERT_EQ(DecodeBase64(EncodeBase64(data, lineLength)), data)
          << "length " << len << ", line length " << lineLength;
    }
  }
  const std::string big = TrickyBytes(7, 100000);
  // Uses the default line length, which the line check below expects to be 76.
  const std::string encoded = EncodeBase64(big);
  EXPECT_EQ(DecodeBase64(encoded), big);
  // Every line but the last is exactly 76 characters.
  size_t start = 0;
  // start moves past each CR LF; after the loop it marks the beginning of the final line.
  for (size_t end; (end = encoded.find("\r\n", start)) != std::string::npos; start = end + 2)
    ASSERT_EQ(end - start, 76u);
  // 100000 bytes make 133336 characters: 1754 full lines and a final line of 32.
  EXPECT_LE(encoded.size() - start, 76u);
}

// ---------------------------------------------------------------------------
// Quoted-printable

class QuotedPrintableDecodeTest : public testing::TestWithParam<CodecCase> {};

TEST_P(QuotedPrintableDecodeTest, Decodes) {
  EXPECT_EQ(DecodeQuotedPrintable(GetParam().input), GetParam().expected);
}

// Soft breaks, '=' before CR LF or LF, vanish even with blanks after the '='. A bare LF becomes CR
// LF. Blanks at a line's end or at the end of data are dropped, but escaped blanks and blanks
// before a soft break stay. A final '=' is dropped, while invalid or incomplete escapes stay
// literal: in "==41" the first '=' is kept and the second starts "=41". A bare CR and 8-bit bytes
// pass through.
INSTANTIATE_TEST_SUITE_P(
    Cases, QuotedPrintableDecodeTest,
    testing::Values(
        CodecCase{"Plain", "hello", "hello"},
        // RFC 2045 §6.7 rule 5 example.
        CodecCase{"RfcSoftBreaks",
                  "Now's the time =\r\nfor all folk to come=\r\n to the aid of their country.",
                  "Now's the time for all folk to come to the aid of their country."},
        CodecCase{"UpperHex", "caf=C3=A9", "caf\xC3\xA9"},
        CodecCase{"LowerHex", "caf=c3=a9", "caf\xC3\xA9"},
        CodecCase{"EscapedEquals", "a=3Db", "a=b"},
        CodecCase{"EscapedNul", "a=00b", "a\0b"s},
        CodecCase{"HardBreakKept", "a\r\nb\r\n", "a\r\nb\r\n"},
        CodecCase{"LfBreaksBecomeCrLf", "a\nb\n", "a\r\nb\r\n"},
        CodecCase{"SoftBreakLf", "ab=\ncd", "abcd"},
        CodecCase{"SoftBreakTrailingBlanks", "ab= \t \r\ncd", "abcd"},
        CodecCase{"TrailingBlanksDropped", "ab \t\r\ncd  \ncd ", "ab\r\ncd\r\ncd"},
        CodecCase{"InnerBlanksKept", "a \t b", "a \t b"},
        CodecCase{"EscapedTrailingBlank", "ab=20\r\n", "ab \r\n"},
        CodecCase{"BlankBeforeSoftBreakKept", "ab =\r\ncd", "ab cd"},
        CodecCase{"EqualsAtEndOfData", "ab=", "ab"},
        CodecCase{"BadHexKept", "a=G1b", "a=G1b"},
        CodecCase{"HalfEscapeBeforeBreak", "a=4\r\nb", "a=4\r\nb"},
        CodecCase{"OneCharAtEnd", "a=4", "a=4"},
        CodecCase{"DoubleEquals", "==41", "=A"},
        CodecCase{"SoftBreakAfterBadEscape", "x=4=\r\ny", "x=4y"},
        CodecCase{"BareCrIsData", "a\rb", "a\rb"},
        CodecCase{"CrBeforeCrLf", "a\r\r\nb", "a\r\r\nb"},
        CodecCase{"EightBitPassesThrough", "\xE9t\xE9", "\xE9t\xE9"},
        CodecCase{"OnlyBreaks", "\n\r\n", "\r\n\r\n"}),
    CaseName<CodecCase>);

class QuotedPrintableEncodeTest : public testing::TestWithParam<CodecCase> {};

TEST_P(QuotedPrintableEncodeTest, Encodes) {
  EXPECT_EQ(EncodeQuotedPrintable(GetParam().input), GetParam().expected);
}

// CR LF stays a hard break, and a lone CR or LF is escaped. Only the last blank before a break or
// the end is escaped ("a  " gives "a =20"). A 77-character line becomes 75 characters and a
// soft-break '=' in column 76, then "aa". Escapes never straddle a break, so "=3D" starting at
// column 75 moves to the next line. A final escape may reach column 76, because no soft break
// follows it.
INSTANTIATE_TEST_SUITE_P(
    Cases, QuotedPrintableEncodeTest,
    testing::Values(
        CodecCase{"Empty", "", ""},
        CodecCase{"PrintableAsIs", "Hello, world! ~", "Hello, world! ~"},
        CodecCase{"Equals", "a=b", "a=3Db"},
        CodecCase{"EightBit", "caf\xC3\xA9", "caf=C3=A9"},
        CodecCase{"Controls", "\x01\x7F\0"s, "=01=7F=00"},
        CodecCase{"CrLfIsHardBreak", "a\r\nb", "a\r\nb"},
        CodecCase{"LoneLf", "a\nb", "a=0Ab"},
        CodecCase{"LoneCr", "a\rb", "a=0Db"},
        CodecCase{"CrCrLf", "a\r\r\n", "a=0D\r\n"},
        CodecCase{"TrailingBlankBeforeBreak", "a \r\nb\t\r\n", "a=20\r\nb=09\r\n"},
        CodecCase{"TrailingBlankAtEnd", "a  ", "a =20"},
        CodecCase{"BlankBeforeLoneLf", "a \n", "a =0A"},
        CodecCase{"LeadingDotLeftAlone", ".\r\n.x", ".\r\n.x"},
        CodecCase{"ExactlyMaxLine", std::string(76, 'a'), std::string(76, 'a')},
        CodecCase{"MaxLineBeforeBreak", std::string(76, 'a') + "\r\n", std::string(76, 'a') + "\r\n"},
        CodecCase{"SoftBreak", std::string(77, 'a'), std::string(75, 'a') + "=\r\naa"},
        // An escape is never split by a soft break.
        CodecCase{"EscapeMovesToNextLine", std::string(74, 'a') + "=b",
                  std::string(74, 'a') + "=\r\n=3Db"},
        // The last escape may end in column 76 when nothing follows it.
        CodecCase{"FinalEscapeFillsLine", std::string(73, 'a') + "=", std::string(73, 'a') + "=3D"},
        CodecCase{"BlankBeforeSoftBreak", std::string(74, 'a') + " bc",
                  std::string(74, 'a') + " =\r\nbc"}),
    CaseName<CodecCase>);

// Encoder output must be 7-bit, lines at most 76 characters, and decode back
// to exactly the input whatever its bytes.
TEST(QuotedPrintableRoundTripTest, AnyBytesSurvive) {
  std::vector<std::string> inputs = {
      AllBytes(),
      "line one \r\nline two\t\r\n\r\n.\r\n",
      " \r\n\t\n \r \r\n=\r\n= \r\n",
      std::string(200, ' '),
      std::string(200, '='),
      std::string(200, '\r') + std::string(200, '\n'),
  };
  // Fifty seeded inputs of 13 to 650 bytes, each length a multiple of 13.
  for (uint32_t seed = 1; seed <= 50; ++seed) inputs.push_back(TrickyBytes(seed, seed * 13));
  for (const std::string& input : inputs) {
    const std::string encoded = EncodeQuotedPrintable(input);
    ASSERT_EQ(DecodeQuotedPrintable(encoded), input) << encoded;
    size_t column = 0;
    for (size_t i = 0; i < encoded.size(); ++i) {
      const auto c = static_cast<unsigned char>(encoded[i]);
      if (c == '\r') {
        // A CR in the output is always the start of CR LF; lone CR and LF must have been escaped.
        ASSERT_TRUE(i + 1 < encoded.size() && encoded[i + 1] == '\n') << "bare CR in " << encoded;
        // The byte before a break must not be a blank, because the decoder drops trailing blanks.
        ASSERT_TRUE(i == 0 || (encoded[i - 1] != ' ' && encoded[i - 1] != '\t')) << encoded;
        column = 0;
        // Skips the LF so it is not counted as a column.
        ++i;
        continue;
      }
      ASSERT_TRUE(c == '\t' || (c >= 32 && c < 127)) << "byte " << int(c) << " in " << encoded;
      // Soft-break '=' signs count too, so no encoded line exceeds 76 characters.
      ASSERT_LE(++column, 76u) << encoded;
    }
    if (!encoded.empty()) {
      // A blank at the very end would also be dropped on decoding.
      EXPECT_NE(encoded.back(), ' ');
      EXPECT_NE(encoded.back(), '\t');
    }
  }
}

// ---------------------------------------------------------------------------
// RFC 2047 "Q"

class QEncodingCodecTest : public testing::TestWithParam<CodecCase> {};

TEST_P(QEncodingCodecTest, Decodes) {
  EXPECT_EQ(DecodeQEncoding(GetParam().input), GetParam().expected);
}

// Only a literal underscore becomes a space; "=5F" gives a real underscore. Unlike
// quoted-printable decoding, a bad or short escape and a final '=' all stay literal, CR LF is data
// rather than a soft break, and trailing blanks are kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, QEncodingCodecTest,
    testing::Values(
        CodecCase{"Underscore", "Keith_Moore", "Keith Moore"},
        CodecCase{"Escapes", "Andr=E9_=3d_=5F", "Andr\xE9 = _"},
        CodecCase{"EscapedUnderscoreStays", "a=5Fb", "a_b"},
        CodecCase{"BadHexKept", "a=ZZb", "a=ZZb"},
        CodecCase{"ShortEscapeAtEnd", "ab=4", "ab=4"},
        CodecCase{"LoneEqualsAtEnd", "ab=", "ab="},
        CodecCase{"NoSoftBreaks", "a=\r\nb", "a=\r\nb"},
        CodecCase{"BlanksKept", "a b ", "a b "}),
    CaseName<CodecCase>);

// ---------------------------------------------------------------------------
// Character sets

struct CharsetCase {
  const char* name;
  std::string bytes;
  // The label as written in a header, before any trimming or case folding; may be empty.
  const char* charset;
  std::string expected;
};
void PrintTo(const CharsetCase& c, std::ostream* os) { *os << c.name; }

class CharsetConversionTest : public testing::TestWithParam<CharsetCase> {};

TEST_P(CharsetConversionTest, ConvertsToUtf8) {
  const auto& c = GetParam();
  EXPECT_EQ(ConvertToUtf8(c.bytes, c.charset), c.expected);
}

// Labels are matched without case, quotes, outer blanks or a "*language" suffix. ISO-8859-1, and
// us-ascii holding 8-bit bytes, are read as Windows-1252. Unknown, empty or refused labels (iconv
// options, paths) keep valid UTF-8 and otherwise fall back to Windows-1252. Invalid UTF-8 gets one
// U+FFFD per ill-formed subpart, so the overlong pair gives two and the surrogate gives three.
// Some labels map to supersets, and ISO-2022-JP must be converted although every byte is 7-bit.
INSTANTIATE_TEST_SUITE_P(
    Cases, CharsetConversionTest,
    testing::Values(
        CharsetCase{"Latin1", "caf\xE9", "ISO-8859-1", "caf\xC3\xA9"},
        CharsetCase{"Latin1C1IsCp1252", "\x80\x93x\x94", "iso-8859-1",
                    "\xE2\x82\xAC\xE2\x80\x9Cx\xE2\x80\x9D"},
        CharsetCase{"Latin1Alias", "\xE9", "latin1", "\xC3\xA9"},
        CharsetCase{"Latin1DashAlias", "\xE9", "Latin-1", "\xC3\xA9"},
        CharsetCase{"QuotedAndPadded", "\xE9", " \"ISO-8859-1\" ", "\xC3\xA9"},
        CharsetCase{"Rfc2231Language", "\xE9", "iso-8859-1*fr", "\xC3\xA9"},
        CharsetCase{"Cp1252", "\x80 \x9F", "windows-1252", "\xE2\x82\xAC \xC5\xB8"},
        // The holes of Windows-1252 give the C1 control of the same value.
        CharsetCase{"Cp1252Hole", "\x81", "windows-1252", "\xC2\x81"},
        CharsetCase{"AsciiWith8BitIsCp1252", "\xE9\x80", "us-ascii", "\xC3\xA9\xE2\x82\xAC"},
        CharsetCase{"AnsiAsciiName", "\xE9", "ANSI_X3.4-1968", "\xC3\xA9"},
        CharsetCase{"Utf8", "caf\xC3\xA9", "UTF-8", "caf\xC3\xA9"},
        CharsetCase{"Utf8Alias", "caf\xC3\xA9", "utf8", "caf\xC3\xA9"},
        CharsetCase{"Utf8InvalidByte", "a\xFF" "b", "utf-8", "a\xEF\xBF\xBD" "b"},
        // One U+FFFD per maximal ill-formed subpart.
        CharsetCase{"Utf8TruncatedSequence", "\xE2\x82" "A", "utf-8", "\xEF\xBF\xBD" "A"},
        CharsetCase{"Utf8Overlong", "\xC0\xAF", "utf-8", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        CharsetCase{"Utf8Surrogate", "\xED\xA0\x80", "utf-8",
                    "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        CharsetCase{"Utf8TruncatedAtEnd", "a\xF0\x9F\x98", "utf-8", "a\xEF\xBF\xBD"},
        CharsetCase{"UnknownValidUtf8Kept", "caf\xC3\xA9", "x-no-such-charset", "caf\xC3\xA9"},
        CharsetCase{"UnknownInvalidIsCp1252", "caf\xE9", "x-no-such-charset", "caf\xC3\xA9"},
        CharsetCase{"EmptyCharset", "caf\xE9", "", "caf\xC3\xA9"},
        CharsetCase{"Unknown8bitUtf8", "\xC3\xA9", "unknown-8bit", "\xC3\xA9"},
        CharsetCase{"XUnknownCp1252", "\xE9", "x-unknown", "\xC3\xA9"},
        // Names iconv would read as options are not passed to it.
        CharsetCase{"IconvOptionsRefused", "\xE9", "ascii//TRANSLIT", "\xC3\xA9"},
        CharsetCase{"PathRefused", "\xC3\xA9", "../../x", "\xC3\xA9"},
        CharsetCase{"Latin9Euro", "\xA4", "ISO-8859-15", "\xE2\x82\xAC"},
        CharsetCase{"Latin2", "\xB1", "iso-8859-2", "\xC4\x85"},
        CharsetCase{"HebrewLogicalOrder", "\xE0", "iso-8859-8-i", "\xD7\x90"},
        CharsetCase{"Koi8R", "\xF0\xD2\xC9\xD7\xC5\xD4", "KOI8-R",
                    "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
        CharsetCase{"ShiftJis", "\x82\xA0\x82\xA2", "Shift_JIS", "\xE3\x81\x82\xE3\x81\x84"},
        // Backslash and tilde keep their ASCII meaning, as senders intend.
        CharsetCase{"ShiftJisAsciiBytes", "C:\\~\x82\xA0", "shift_jis", "C:\\~\xE3\x81\x82"},
        CharsetCase{"ShiftJisInvalidByte", "a\xA0\x82\xA0", "shift_jis",
                    "a\xEF\xBF\xBD\xE3\x81\x82"},
        CharsetCase{"ShiftJisTruncatedAtEnd", "a\x82", "shift_jis", "a\xEF\xBF\xBD"},
        CharsetCase{"KsC5601IsCp949", "\xB0\xA1\x81\x41", "ks_c_5601-1987",
                    "\xEA\xB0\x80\xEA\xB0\x82"},
        // 0x81 0x40 exists only in GBK/GB18030.
        CharsetCase{"Gb2312IsGb18030", "\xD6\xD0\x81\x40", "gb2312", "\xE4\xB8\xAD\xE4\xB8\x82"},
        // Seven-bit but not ASCII: must not take the pure-ASCII shortcut.
        CharsetCase{"Iso2022Jp", "\x1B$B$3$s\x1B(B!", "ISO-2022-JP",
                    "\xE3\x81\x93\xE3\x82\x93!"},
        CharsetCase{"Utf7", "+AOk-t+AOk-", "utf-7", "\xC3\xA9t\xC3\xA9"},
        CharsetCase{"Utf16Le", "a\0\xE9\0"s, "UTF-16LE", "a\xC3\xA9"},
        CharsetCase{"Utf16OddByte", "a\0b"s, "utf-16le", "a\xEF\xBF\xBD"}),
    CaseName<CharsetCase>);

// Whatever the label and the bytes, the result is valid UTF-8.
TEST(CharsetConversionTest, AlwaysValidUtf8) {
  // All byte values, random data and invalid four-byte and surrogate sequences, run against labels
  // of every width and state model.
  const std::string junk = AllBytes() + TrickyBytes(3, 500) + "\xED\xA0\x80\xF4\x90\x80\x80";
  for (const char* charset :
       {"utf-8", "windows-1252", "us-ascii", "", "unknown-8bit", "shift_jis", "euc-jp", "big5",
        "gb2312", "ks_c_5601-1987", "iso-2022-jp", "iso-2022-kr", "utf-7", "utf-16", "utf-16le",
        "utf-32", "ucs-4le", "ucs-2", "koi8-r", "ibm037", "tis-620", "x-no-such"}) {
    // Skipping 0 to 3 bytes shifts the alignment seen by the two- and four-byte encodings,
    // including an odd trailing byte.
    for (size_t skip = 0; skip < 4; ++skip) {
      const std::string out = ConvertToUtf8(std::string_view(junk).substr(skip), charset);
      EXPECT_TRUE(IsValidUtf8(out)) << charset << " skip " << skip;
    }
  }
  // UCS-4 values above U+10FFFF and lone UTF-16 surrogates.
  EXPECT_TRUE(IsValidUtf8(ConvertToUtf8("\x7F\xFF\xFF\xFF\x00\x11\x00\x00"s, "ucs-4")));
  // An unpaired surrogate in UTF-16LE must become replacement output, not an encoded surrogate.
  EXPECT_TRUE(IsValidUtf8(ConvertToUtf8("\x00\xD8" "a\x00\x00\xDC"s, "utf-16le")));
}

// Descriptors are cached per thread; threads converting at once must not
// share one.
TEST(CharsetConversionTest, ThreadsConvertAtOnce) {
  std::vector<std::thread> threads;
  // Each thread counts into its own slot, and the vector is never resized, so no locking is
  // needed.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 300; ++i) {
        // 4 threads each run 300 rounds of three conversions through different converters.
        if (ConvertToUtf8("\x82\xA0", "shift_jis") != "\xE3\x81\x82") ++failures[t];
        if (ConvertToUtf8("\xF0\xD2", "koi8-r") != "\xD0\x9F\xD1\x80") ++failures[t];
        if (ConvertToUtf8("\x1B$B$3\x1B(B", "iso-2022-jp") != "\xE3\x81\x93") ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

// A stateful decoder left mid-shift by one call must not carry that state
// into the next.
TEST(CharsetConversionTest, ShiftStateResetBetweenCalls) {
  // The input ends while the decoder is in its shifted mode, and the first call still yields one
  // character.
  EXPECT_EQ(ConvertToUtf8("\x1B$B$3", "iso-2022-jp"), "\xE3\x81\x93");
  // The same two bytes must now read as plain ASCII, so the next call starts in the initial state.
  EXPECT_EQ(ConvertToUtf8("$3", "iso-2022-jp"), "$3");
}

// ---------------------------------------------------------------------------
// UTF-8 validity

struct Utf8Case {
  const char* name;
  std::string bytes;
  bool valid;
};
void PrintTo(const Utf8Case& c, std::ostream* os) { *os << c.name; }

class Utf8ValidityTest : public testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8ValidityTest, Checks) {
  EXPECT_EQ(IsValidUtf8(GetParam().bytes), GetParam().valid);
}

// NUL is valid, and the largest accepted four-byte sequence is F4 8F BF BF. Sequences beyond it,
// surrogates, overlong forms (including any C0 or C1 lead), leads from F5, FE and FF, stray
// continuations and truncated sequences are rejected. The last row places the bad byte right after
// an eight-byte ASCII run, so the code that follows such a run is tested too.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8ValidityTest,
    testing::Values(
        Utf8Case{"Empty", "", true},
        Utf8Case{"AsciiWithNul", "abc\0def"s, true},
        Utf8Case{"LongAscii", std::string(100, 'x'), true},
        Utf8Case{"TwoByte", "\xC2\x80\xDF\xBF", true},
        Utf8Case{"ThreeByte", "\xE0\xA0\x80\xEF\xBF\xBF", true},
        Utf8Case{"FourByte", "\xF0\x90\x80\x80\xF0\x9F\x98\x80", true},
        Utf8Case{"MaxCodePoint", "\xF4\x8F\xBF\xBF", true},
        Utf8Case{"LastBeforeSurrogates", "\xED\x9F\xBF", true},
        Utf8Case{"FirstAfterSurrogates", "\xEE\x80\x80", true},
        Utf8Case{"AboveMax", "\xF4\x90\x80\x80", false},
        Utf8Case{"LeadF5", "\xF5\x80\x80\x80", false},
        Utf8Case{"HighSurrogate", "\xED\xA0\x80", false},
        Utf8Case{"LowSurrogate", "\xED\xBF\xBF", false},
        Utf8Case{"OverlongC0", "\xC0\x80", false},
        Utf8Case{"OverlongC1", "\xC1\xBF", false},
        Utf8Case{"OverlongThree", "\xE0\x9F\xBF", false},
        Utf8Case{"OverlongFour", "\xF0\x8F\xBF\xBF", false},
        Utf8Case{"LoneContinuation", "a\x80", false},
        Utf8Case{"TruncatedAtEnd", "abcdefgh\xE2\x82", false},
        Utf8Case{"ContinuationMissing", "\xE2\x82" "abc", false},
        Utf8Case{"FeFf", "\xFE\xFF", false},
        // An invalid byte right after an eight-byte ASCII run.
        Utf8Case{"AfterAsciiWord", "12345678\xFF", false}),
    CaseName<Utf8Case>);

}  // namespace
}  // namespace pelmo
