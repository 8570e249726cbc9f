/*
 * Tests TIniFile reading, writing and saving INI text. Section and key names match with case and
 * surrounding blanks ignored, and only the first of duplicate sections is seen. Values are trimmed
 * and have paired quotes stripped, and integers must be whole 32-bit decimals. Writes change only
 * the lines they must, switch line ends to CRLF, and cannot insert lines through breaks in names
 * or values. A profile from FromText lives in memory, while one built from a path is written back
 * by UpdateFile only after a change.
 */
#include "platform/IniFile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Files.h"
#include "support/TestSupport.h"

namespace pelmo {
namespace {

using Strings = std::vector<std::string>;

// A profile as a user might leave it: comments, odd spacing, a key before
// any section, quoted values and numbers in several spellings.
const char* const kProfile =
    "; Pelmo settings\r\n"
    "Orphan=1\r\n"
    "[General]\r\n"
    "Name = Alice \r\n"
    "Count=42\r\n"
    "Neg=-7\r\n"
    "Plus=+7\r\n"
    "Hex=0x10\r\n"
    "Junk=12abc\r\n"
    "Big=2147483648\r\n"
    "Blank=\r\n"
    "Quoted=\"  spaced  \"\r\n"
    "Single='x'\r\n"
    "Half=\"x\r\n"
    "Flag=2\r\n"
    "Off=0\r\n"
    "Word=yes\r\n"
    "Equals=a=b\r\n"
    "; Hidden=1\r\n"
    "NoEquals\r\n"
    "\r\n"
    "  [ Other Section ]  \r\n"
    "key=other\r\n";

struct StringCase {
  const char* name;
  const char* section;
  const char* key;
  std::string expected;
  friend void PrintTo(const StringCase& c, std::ostream* os) { *os << c.name; }
};

class IniReadStringTest : public testing::TestWithParam<StringCase> {};

TEST_P(IniReadStringTest, ReadsWithProfileRules) {
  // Each case parses its own copy of the shared profile text.
  const auto ini = TIniFile::FromText(kProfile);
  const auto& c = GetParam();
  // "<def>" marks a lookup that found no key; "EmptyValueIsNotDefault" shows that an empty value
  // is still found.
  EXPECT_EQ(ini.ReadString(c.section, c.key, "<def>"), c.expected);
}

// NamesIgnoreCaseAndBlanks: " general " and " NAME " still find "[General]" and "Name = Alice ".
// Orphan appears before any header, so it belongs to no section; even an empty section name does
// not find it.
INSTANTIATE_TEST_SUITE_P(
    Cases, IniReadStringTest,
    testing::Values(StringCase{"BlanksAroundValueTrimmed", "General", "Name", "Alice"},
                    StringCase{"NamesIgnoreCaseAndBlanks", " general ", " NAME ", "Alice"},
                    StringCase{"SectionNameTrimmedInHeader", "other section", "KEY", "other"},
                    StringCase{"EmptyValueIsNotDefault", "General", "Blank", ""},
                    StringCase{"DoubleQuotesStripped", "General", "Quoted", "  spaced  "},
                    StringCase{"SingleQuotesStripped", "General", "Single", "x"},
                    StringCase{"UnpairedQuoteKept", "General", "Half", "\"x"},
                    StringCase{"ValueMayHoldEquals", "General", "Equals", "a=b"},
                    StringCase{"MissingKey", "General", "Nope", "<def>"},
                    StringCase{"MissingSection", "Nope", "Name", "<def>"},
                    StringCase{"KeyOfAnotherSection", "General", "key", "<def>"},
                    StringCase{"CommentedKey", "General", "Hidden", "<def>"},
                    StringCase{"KeyBeforeFirstSectionBelongsToNone", "", "Orphan", "<def>"}),
    [](const testing::TestParamInfo<StringCase>& info) { return std::string(info.param.name); });

struct IntegerCase {
  const char* name;
  const char* key;
  std::int32_t expected;  // read with default 99
  bool expectedBool;      // read with default false
  friend void PrintTo(const IntegerCase& c, std::ostream* os) { *os << c.name; }
};

class IniReadIntegerTest : public testing::TestWithParam<IntegerCase> {};

// Each key is read twice. An expected 99 marks text that is not a whole decimal, so the integer
// default comes back.
TEST_P(IniReadIntegerTest, ReadsDecimalOrDefault) {
  const auto ini = TIniFile::FromText(kProfile);
  const auto& c = GetParam();
  EXPECT_EQ(ini.ReadInteger("General", c.key, 99), c.expected);
  EXPECT_EQ(ini.ReadBool("General", c.key, false), c.expectedBool);
}

// Big is 2147483648, one past the largest 32-bit value, so it gives the default. Hex and Junk fail
// because the whole text must be decimal. Flag=2 reads as true because any non-zero number does.
INSTANTIATE_TEST_SUITE_P(
    Cases, IniReadIntegerTest,
    testing::Values(IntegerCase{"Decimal", "Count", 42, true},
                    IntegerCase{"Negative", "Neg", -7, true},
                    IntegerCase{"PlusSign", "Plus", 7, true},
                    IntegerCase{"HexIsNotANumber", "Hex", 99, false},
                    IntegerCase{"TrailingJunk", "Junk", 99, false},
                    IntegerCase{"Overflow", "Big", 99, false},
                    IntegerCase{"Empty", "Blank", 99, false},
                    IntegerCase{"AnyNonZeroIsTrue", "Flag", 2, true},
                    IntegerCase{"Zero", "Off", 0, false},
                    IntegerCase{"WordIsNotABool", "Word", 99, false},
                    IntegerCase{"Missing", "Nope", 99, false}),
    [](const testing::TestParamInfo<IntegerCase>& info) { return std::string(info.param.name); });

TEST(IniFile, BoolDefaultAppliesOnlyWhenNoNumberIsThere) {
  const auto ini = TIniFile::FromText(kProfile);
  EXPECT_TRUE(ini.ReadBool("General", "Word", true));
  EXPECT_TRUE(ini.ReadBool("General", "Nope", true));
  EXPECT_FALSE(ini.ReadBool("General", "Off", true));
}

TEST(IniFile, ListsSectionsAndKeysInFileOrder) {
  const auto ini = TIniFile::FromText(kProfile);
  // "  [ Other Section ]  " yields the name with the blanks inside the brackets and around them
  // trimmed.
  EXPECT_EQ(ini.ReadSections(), (Strings{"General", "Other Section"}));
  EXPECT_EQ(ini.ReadSection("OTHER SECTION"), (Strings{"key"}));
  const Strings general = ini.ReadSection("General");
  EXPECT_EQ(general.front(), "Name");
  EXPECT_EQ(general.back(), "Equals");  // comment, "NoEquals" and blank lines are no keys
  // "Blank=" exists with an empty value; "Hidden" appears only inside a comment.
  EXPECT_TRUE(ini.ValueExists("general", "blank"));
  EXPECT_FALSE(ini.ValueExists("general", "Hidden"));
  EXPECT_TRUE(ini.ReadSection("Nope").empty());
}

// Writing rewrites only what it must; every other line stays byte for byte.
struct WriteCase {
  const char* name;
  // before is the parsed text; after is the exact Text() expected after one WriteString.
  std::string before;
  const char* section;
  const char* key;
  const char* value;
  std::string after;
  friend void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }
};

class IniWriteTest : public testing::TestWithParam<WriteCase> {};

TEST_P(IniWriteTest, PlacesTheKeyAndKeepsTheRest) {
  const auto& c = GetParam();
  auto ini = TIniFile::FromText(c.before);
  ini.WriteString(c.section, c.key, c.value);
  // ReplacesInPlace writes key "a" yet keeps the line's own spelling "A". Only "A = 1 " becomes
  // "A=9"; the comment and "B=2" are untouched.
  EXPECT_EQ(ini.Text(), c.after);
  EXPECT_EQ(ini.ReadString(c.section, c.key, "<def>"), c.value);
}

// A new key goes after the section's last non-blank line, so blank lines before the next header
// stay below it. A new section is separated by one blank line, and a final line missing its break
// gets one first. Every line end, lone LF and lone CR alike, becomes CRLF.
INSTANTIATE_TEST_SUITE_P(
    Cases, IniWriteTest,
    testing::Values(
        WriteCase{"ReplacesInPlace", "; c\r\n[S]\r\nA = 1 \r\nB=2\r\n", "s", "a", "9",
                  "; c\r\n[S]\r\nA=9\r\nB=2\r\n"},
        WriteCase{"NewKeyBeforeTrailingBlankLines", "[S]\r\nA=1\r\n\r\n\r\n[T]\r\nX=1\r\n", "S", "B", "2",
                  "[S]\r\nA=1\r\nB=2\r\n\r\n\r\n[T]\r\nX=1\r\n"},
        WriteCase{"NewKeyAfterCommentInSection", "[S]\r\nA=1\r\n; note\r\n", "S", "B", "2",
                  "[S]\r\nA=1\r\n; note\r\nB=2\r\n"},
        WriteCase{"NewKeyInEmptySection", "[S]\r\n\r\n[T]\r\n", "S", "B", "2", "[S]\r\nB=2\r\n\r\n[T]\r\n"},
        WriteCase{"NewSectionAfterOneBlankLine", "[S]\r\nA=1", "T", "B", "2", "[S]\r\nA=1\r\n\r\n[T]\r\nB=2\r\n"},
        WriteCase{"NewSectionReusesTrailingBlankLine", "[S]\r\nA=1\r\n\r\n", "T", "B", "2",
                  "[S]\r\nA=1\r\n\r\n[T]\r\nB=2\r\n"},
        WriteCase{"NewSectionInEmptyFile", "", " T ", " B ", "2", "[T]\r\nB=2\r\n"},
        WriteCase{"LoneLfAndCrLinesRewrittenWithCrLf", "[S]\nA=1\rX\n", "S", "A", "2", "[S]\r\nA=2\r\nX\r\n"}),
    [](const testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.name); });

// A line break inside a written name or value must not reach the file as a
// line break, or a value taken from a message could plant keys or sections.
struct InjectionCase {
  const char* name;
  std::string section;
  std::string key;
  std::string value;
  friend void PrintTo(const InjectionCase& c, std::ostream* os) { *os << c.name; }
};

class IniInjectionTest : public testing::TestWithParam<InjectionCase> {};

TEST_P(IniInjectionTest, LineBreaksCannotAddLines) {
  const auto& c = GetParam();
  auto ini = TIniFile::FromText("[Safe]\r\nA=1\r\n");
  ini.WriteString(c.section, c.key, c.value);
  // If a break had split the key, the second write would not find the first and would add another
  // line, changing the key count below.
  ini.WriteString(c.section, c.key, c.value);  // a second write finds the first one

  // The reread checks the written text as well as the in-memory state.
  const auto reread = TIniFile::FromText(ini.Text());
  for (const TIniFile* view : std::initializer_list<const TIniFile*>{&ini, &reread}) {
    const Strings sections = view->ReadSections();
    // Writing into Safe keeps one section; a new section name adds exactly one.
    EXPECT_EQ(sections.size(), c.section == "Safe" ? 1u : 2u) << ini.Text();
    EXPECT_FALSE(view->ValueExists("Evil", "x")) << ini.Text();
    // Safe holds A plus K; a new section holds only K.
    EXPECT_EQ(view->ReadSection(c.section).size(), c.section == "Safe" ? 2u : 1u) << ini.Text();
    // The two defaults give the same result only if the key is found.
    EXPECT_EQ(view->ReadString(c.section, c.key, "<def>"), view->ReadString(c.section, c.key, "<other>"));
  }
  EXPECT_EQ(reread.ReadString(c.section, c.key, "<def>"), ini.ReadString(c.section, c.key, "<def>"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IniInjectionTest,
    testing::Values(InjectionCase{"InValue", "Safe", "K", "a\r\n[Evil]\r\nx=1"},
                    InjectionCase{"InKey", "Safe", "K\r\n[Evil]\r\nx", "1"},
                    InjectionCase{"InSection", "New\nx=1\n[Evil", "K", "1"},
                    InjectionCase{"LoneCrInKey", "Safe", "K\r[Evil]\rx", "1"},
                    // Only a file's first bytes may be a byte-order mark.
                    InjectionCase{"ByteOrderMarkInKey", "Safe", "\xEF\xBB\xBF[Evil]\r\nx", "1"}),
    [](const testing::TestParamInfo<InjectionCase>& info) { return std::string(info.param.name); });

TEST(IniFile, ByteOrderMarkOpensTheFileAndIsKept) {
  const std::string text = "\xEF\xBB\xBF[Options]\r\nA=1\r\n";
  // The mark is skipped when the first header is parsed and kept when Text() rebuilds the file.
  auto ini = TIniFile::FromText(text);
  EXPECT_EQ(ini.ReadString("Options", "A", ""), "1");
  EXPECT_EQ(ini.Text(), text);
}

TEST(IniFile, ValueWithLineBreaksReadsBackAsOneLine) {
  auto ini = TIniFile::FromText("");
  ini.WriteString("S", "K", "one\r\ntwo\nthree");
  // Each of the three break bytes \r, \n and \n becomes one space, so the \r\n pair leaves two
  // spaces.
  EXPECT_EQ(ini.ReadString("S", "K", ""), "one  two three");
  EXPECT_EQ(TIniFile::FromText(ini.Text()).ReadString("S", "K", ""), "one  two three");
}

TEST(IniFile, WritesIntegersAndBoolsThatReadBack) {
  auto ini = TIniFile::FromText("");
  // The expected minimum is spelled -2147483647 - 1 because the literal 2147483648 does not fit in
  // an int.
  ini.WriteInteger("S", "Min", -2147483648LL);
  ini.WriteInteger("S", "Max", 2147483647);
  ini.WriteBool("S", "On", true);
  ini.WriteBool("S", "Off", false);
  EXPECT_EQ(ini.ReadInteger("S", "Min", 0), -2147483647 - 1);
  EXPECT_EQ(ini.ReadInteger("S", "Max", 0), 2147483647);
  // true is stored as "1".
  EXPECT_EQ(ini.ReadString("S", "On", ""), "1");
  EXPECT_TRUE(ini.ReadBool("S", "On", false));
  EXPECT_FALSE(ini.ReadBool("S", "Off", true));
}

TEST(IniFile, EraseSectionRemovesEveryCopyWithItsKeysOnly) {
  // [b] and [B] match "B" regardless of case, and both go with their keys. "; about c" lies inside
  // the [b] block, before [C], so it is removed too.
  auto ini = TIniFile::FromText("[A]\r\nk=1\r\n[b]\r\nk=2\r\n; about c\r\n[C]\r\nk=3\r\n[B]\r\nk=4\r\n");
  ini.EraseSection("B");
  EXPECT_EQ(ini.Text(), "[A]\r\nk=1\r\n[C]\r\nk=3\r\n");
  // Erasing a section that is absent changes nothing.
  ini.EraseSection("Missing");
  EXPECT_EQ(ini.ReadSections(), (Strings{"A", "C"}));
}

TEST(IniFile, FirstOfDuplicateSectionsIsTheOneReadAndWritten) {
  // Only the first [S] is consulted: A reads 1, and B, present only in the second copy, reads the
  // default.
  auto ini = TIniFile::FromText("[S]\r\nA=1\r\n[S]\r\nA=2\r\nB=3\r\n");
  EXPECT_EQ(ini.ReadString("S", "A", ""), "1");
  EXPECT_EQ(ini.ReadString("S", "B", "<def>"), "<def>");
  ini.WriteString("S", "B", "4");
  // The new key is appended to the first copy; the second copy stays as it was.
  EXPECT_EQ(ini.Text(), "[S]\r\nA=1\r\nB=4\r\n[S]\r\nA=2\r\nB=3\r\n");
}

TEST(IniFile, UpdateFileRewritesTheFileOnlyAfterAWrite) {
  test::TempDir dir;
  const std::string path = dir.Path() + "pelmo.ini";
  test::WriteAll(path, "[S]\nA=1\n");

  TIniFile ini(path);
  EXPECT_EQ(ini.Path(), path);
  EXPECT_EQ(ini.ReadInteger("S", "A", 0), 1);
  ini.UpdateFile();
  // The LF line ends are untouched, which shows that no write happened.
  EXPECT_EQ(test::ReadAll(path), "[S]\nA=1\n");  // nothing written: file untouched

  ini.WriteInteger("S", "B", 2);
  ini.UpdateFile();
  // Once written, the whole file comes out with CRLF line ends.
  EXPECT_EQ(test::ReadAll(path), "[S]\r\nA=1\r\nB=2\r\n");
  EXPECT_EQ(TIniFile(path).ReadInteger("s", "b", 0), 2);
  // A single entry means no temporary was left.
  EXPECT_EQ(ListDirectory(dir.Path()).size(), 1u);  // no temporary left

  // Once saved, it is clean again: a deleted file is not brought back.
  ASSERT_TRUE(DeleteFileIfExists(path));
  ini.UpdateFile();
  EXPECT_FALSE(FileExists(path));
}

TEST(IniFile, MissingFileIsEmptyAndIsCreatedOnUpdate) {
  test::TempDir dir;
  const std::string path = dir.Path() + "new.ini";
  // A missing file reads as an empty profile instead of throwing.
  TIniFile ini(path);
  EXPECT_TRUE(ini.ReadSections().empty());
  ini.WriteString("S", "K", "v");
  ini.UpdateFile();
  EXPECT_EQ(test::ReadAll(path), "[S]\r\nK=v\r\n");
}

TEST(IniFile, UpdateFileIntoMissingFolderThrows) {
  test::TempDir dir;
  // Construction with a missing folder succeeds; the error comes only when UpdateFile writes.
  TIniFile ini(dir.Path() + "no/such/folder/x.ini");
  ini.WriteString("S", "K", "v");
  EXPECT_THROW(ini.UpdateFile(), TFileError);
}

TEST(IniFile, ProfileFromTextIsNotBoundToAFile) {
  auto ini = TIniFile::FromText("[S]\r\n");
  ini.WriteString("S", "K", "v");
  EXPECT_TRUE(ini.Path().empty());
  // With no path there is nothing to write, so UpdateFile does not throw even though the profile
  // was changed.
  EXPECT_NO_THROW(ini.UpdateFile());
}

struct IntTextCase {
  const char* name;
  const char* text;
  std::int32_t expected;  // with default -99
  friend void PrintTo(const IntTextCase& c, std::ostream* os) { *os << c.name; }
};

class StrToIntDefTest : public testing::TestWithParam<IntTextCase> {};

// Blanks (space and tab) may surround the number, and one sign may stand directly before the
// digits. The value must fit 32 bits: -2147483648 is accepted although 2147483648 is not. Hex,
// fractions, exponents and inner blanks all give the default.
TEST_P(StrToIntDefTest, ParsesWholeDecimalOrGivesDefault) {
  EXPECT_EQ(StrToIntDef(GetParam().text, -99), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, StrToIntDefTest,
                         testing::Values(IntTextCase{"Plain", "42", 42},
                                         IntTextCase{"BlanksAround", " \t42 ", 42},
                                         IntTextCase{"Minus", "-42", -42},
                                         IntTextCase{"Plus", "+42", 42},
                                         IntTextCase{"LeadingZeros", "007", 7},
                                         IntTextCase{"Max", "2147483647", 2147483647},
                                         IntTextCase{"Min", "-2147483648", -2147483647 - 1},
                                         IntTextCase{"PlusThenMinus", "+-5", -99},
                                         IntTextCase{"DoublePlus", "++5", -99},
                                         IntTextCase{"SignAlone", "+", -99},
                                         IntTextCase{"BlankAfterSign", "- 5", -99},
                                         IntTextCase{"TooBig", "2147483648", -99},
                                         IntTextCase{"TooSmall", "-2147483649", -99},
                                         IntTextCase{"CHex", "0x10", -99},
                                         IntTextCase{"PascalHex", "$10", -99},
                                         IntTextCase{"Fraction", "1.5", -99},
                                         IntTextCase{"Exponent", "1e3", -99},
                                         IntTextCase{"InnerBlank", "1 2", -99},
                                         IntTextCase{"Empty", "", -99}),
                         [](const testing::TestParamInfo<IntTextCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace pelmo
