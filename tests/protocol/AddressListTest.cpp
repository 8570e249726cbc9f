/*
 * Tests ParseAddressList and FormatAddress. A table of header texts checks the names and addresses
 * parsed out, from standard forms through groups, comments, quoting and encoded words to broken
 * input, which is recovered rather than rejected. Names come out as UTF-8 whether they were
 * encoded, raw Windows-1252 or raw UTF-8. A second table checks the text FormatAddress writes,
 * then parses it back and requires the same mailbox.
 */
#include "protocol/AddressList.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/TestSupport.h"

namespace pelmo {
namespace {

using NameAndAddress = std::pair<std::string, std::string>;

// Reduces parsed mailboxes to name and address pairs, so whole lists compare in one EXPECT_EQ.
std::vector<NameAndAddress> Pairs(const std::vector<TMailAddress>& list) {
  std::vector<NameAndAddress> out;
  for (const auto& a : list) out.emplace_back(a.Name, a.Address);
  return out;
}

using test::CaseName;

// ---------------------------------------------------------------------------
// Address lists

struct AddressCase {
  const char* name;
  std::string input;
  // Expected mailboxes in order; an empty vector means nothing usable was found.
  std::vector<NameAndAddress> expected;
};

class AddressListTest : public testing::TestWithParam<AddressCase> {};

// A name comes from the phrase before an angle address or, failing that, from a comment after or
// before a bare address. Comments beside a display name or inside the address are dropped. Group
// names are dropped while their members are kept.
TEST_P(AddressListTest, Parses) { EXPECT_EQ(Pairs(ParseAddressList(GetParam().input)), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Cases, AddressListTest,
    testing::Values(
        AddressCase{"QuotedNameWithComma", "\"Doe, John\" <john@x.org>", {{"Doe, John", "john@x.org"}}},
        AddressCase{"AtomName", "John Doe <john@x.org>", {{"John Doe", "john@x.org"}}},
        AddressCase{"ObsPhraseWithDot", "John Q. Public <jqp@x.org>", {{"John Q. Public", "jqp@x.org"}}},
        AddressCase{"BareAddress", "john@x.org", {{"", "john@x.org"}}},
        AddressCase{"CommentBecomesName", "john@x.org (John Doe)", {{"John Doe", "john@x.org"}}},
        AddressCase{"NestedComment", "john@x.org (John (Jack) Doe)", {{"John (Jack) Doe", "john@x.org"}}},
        AddressCase{"CommentsBesideDisplayNameIgnored", "John (work) <john@x.org> (home)", {{"John", "john@x.org"}}},
        AddressCase{"CommentsInsideAddrSpecDropped", "john(a)@(b)x.org", {{"", "john@x.org"}}},
        AddressCase{"QuotedPairs", R"("John \"JD\" D\oe" <jd@x.org>)", {{"John \"JD\" Doe", "jd@x.org"}}},
        AddressCase{"EncodedName", "=?ISO-8859-1?Q?Andr=E9?= Pirard <pirard@x.be>",
                    {{"Andr\xC3\xA9 Pirard", "pirard@x.be"}}},
        AddressCase{"EncodedNameInQuotes", "\"=?utf-8?B?SsO2cmc=?=\" <j@x.de>", {{"J\xC3\xB6rg", "j@x.de"}}},
        AddressCase{"EncodedNameHoldingComma", "=?utf-8?q?Doe,_John?= <john@x.org>", {{"Doe, John", "john@x.org"}}},
        AddressCase{"EncodedComment", "j@x.de (=?utf-8?q?J=C3=B6rg?=)", {{"J\xC3\xB6rg", "j@x.de"}}},
        AddressCase{"RawWindows1252Name", "M\xFCller <m@x.de>", {{"M\xC3\xBCller", "m@x.de"}}},
        AddressCase{"RawUtf8Name", "\"M\xC3\xBCller\" <m@x.de>", {{"M\xC3\xBCller", "m@x.de"}}},
        AddressCase{"Group",
                    "Team: a@x.org, \"B\" <b@y.org>;",
                    {{"", "a@x.org"}, {"B", "b@y.org"}}},
        AddressCase{"EmptyGroup", "Undisclosed recipients:;", {}},
        AddressCase{"GroupAmongMailboxes", "z@w.org, Team: a@x.org;, c@z.org",
                    {{"", "z@w.org"}, {"", "a@x.org"}, {"", "c@z.org"}}},
        AddressCase{"ObsRoute", "<@relay1.net,@relay2.net:user@dom.org>", {{"", "user@dom.org"}}},
        AddressCase{"ObsRouteWithName", "Joe <@relay1.net:joe@x.org>, b@y.org", {{"Joe", "joe@x.org"}, {"", "b@y.org"}}},
        AddressCase{"EmptyElements", "a@x.org,,b@y.org, ,", {{"", "a@x.org"}, {"", "b@y.org"}}},
        AddressCase{"QuotedLocalPartKept", "\"john doe\"@x.org", {{"", "\"john doe\"@x.org"}}},
        AddressCase{"QuotedLocalPartInAngle", "J <\"j d\"@x.org>", {{"J", "\"j d\"@x.org"}}},
        AddressCase{"DomainLiteral", "user@[192.0.2.1]", {{"", "user@[192.0.2.1]"}}},
        AddressCase{"ObsBlanksAroundDots", "john . doe @ x . org", {{"", "john.doe@x.org"}}},
        AddressCase{"MissingClosingAngle", "John <john@x.org", {{"John", "john@x.org"}}},
        AddressCase{"MissingClosingAngleBeforeNext", "John <john@x.org, b@y.org",
                    {{"John", "john@x.org"}, {"", "b@y.org"}}},
        AddressCase{"StraySemicolons", "a@x.org; b@y.org;", {{"", "a@x.org"}, {"", "b@y.org"}}},
        AddressCase{"BareWordIsAddress", "postmaster", {{"", "postmaster"}}},
        AddressCase{"WordsWithoutAddress", "John Doe", {{"John Doe", ""}}},
        AddressCase{"NameBeforeBareAddress", "\"Doe, John\" john@x.org", {{"Doe, John", "john@x.org"}}},
        AddressCase{"EmptyAngleWithName", "Mail Delivery <>", {{"Mail Delivery", ""}}},
        AddressCase{"EmptyAngleAlone", "<>", {}},
        AddressCase{"Folded", "\"Doe, John\"\r\n <john@x.org>,\r\n\tb@y.org",
                    {{"Doe, John", "john@x.org"}, {"", "b@y.org"}}},
        AddressCase{"UnclosedQuoteIsAnOrdinaryCharacter", "\"John Doe <john@x.org>, b@y.org",
                    {{"\"John Doe", "john@x.org"}, {"", "b@y.org"}}},
        AddressCase{"UnclosedCommentIsAnOrdinaryCharacter", "john@x.org (John, b@y.org",
                    {{"", "john@x.org"}, {"", "b@y.org"}}},
        AddressCase{"UnclosedDomainLiteral", "user@[192.0.2.1, b@y.org", {{"", "user@[192.0.2.1"}, {"", "b@y.org"}}},
        AddressCase{"MissingCommaBetweenAngles", "A <a@x.org> B C <b@y.org>", {{"A", "a@x.org"}, {"B C", "b@y.org"}}},
        AddressCase{"MissingCommaAfterAngle", "<a@x.org> b@y.org", {{"", "a@x.org"}, {"", "b@y.org"}}},
        AddressCase{"MissingCommaBetweenBareAddresses", "a@x.org (A) b@y.org (B) c@z.org",
                    {{"A", "a@x.org"}, {"B", "b@y.org"}, {"", "c@z.org"}}},
        AddressCase{"CommentBeforeBareAddress", "(John) john@x.org", {{"John", "john@x.org"}}},
        AddressCase{"TrailingWordsIgnored", "john@x.org via list, k@z.org", {{"", "john@x.org"}, {"", "k@z.org"}}},
        AddressCase{"HalfAddressesSkipped", "@, John @, x@, @y, a@b@c", {{"", "a@b"}}},
        AddressCase{"StrayClosingAngle", "a@x.org>, b@y.org", {{"", "a@x.org"}, {"", "b@y.org"}}},
        AddressCase{"Empty", "", {}},
        AddressCase{"OnlyBlanksAndCommas", " , ;\r\n ", {}},
        AddressCase{"OnlyComment", "(nobody)", {}}),
    CaseName<AddressCase>);

// ---------------------------------------------------------------------------
// Formatting addresses

struct FormatCase {
  const char* name;
  // The mailbox to write, given as name then address.
  TMailAddress address;
  std::string expected;
};

class FormatAddressTest : public testing::TestWithParam<FormatCase> {};

TEST_P(FormatAddressTest, FormatsAndReadsBack) {
  const auto& c = GetParam();
  const std::string text = FormatAddress(c.address);
  EXPECT_EQ(text, c.expected);
  // What is written reads back as the same mailbox (line breaks aside,
  // which a header cannot hold).
  if (c.address.Name.find_first_of("\r\n") == std::string::npos) {
    // Parsing the written text must give exactly this one pair, so whatever quoting was chosen
    // reads back.
    const std::vector<NameAndAddress> expected{{c.address.Name, c.address.Address}};
    EXPECT_EQ(Pairs(ParseAddressList(text)), expected) << text;
  }
}

// A plain phrase stays bare. A name is quoted when it holds a comma, dot, parentheses, a run of
// blanks, a tab or non-ASCII bytes, with quotes and backslashes escaped. Line breaks become blanks
// in the name and are stripped from the address, so "x\r\nBcc: e@vil" is written as the quoted "x
// Bcc: e@vil" and cannot start a new header field. That row alone skips the read-back check.
INSTANTIATE_TEST_SUITE_P(
    Cases, FormatAddressTest,
    testing::Values(FormatCase{"NoName", {"", "a@x.org"}, "a@x.org"},
                    FormatCase{"AtomName", {"John Doe", "john@x.org"}, "John Doe <john@x.org>"},
                    FormatCase{"Comma", {"Doe, John", "john@x.org"}, "\"Doe, John\" <john@x.org>"},
                    FormatCase{"Dot", {"John Q. Public", "jqp@x.org"}, "\"John Q. Public\" <jqp@x.org>"},
                    FormatCase{"QuoteAndBackslash", {"a\"b\\c", "a@x.org"}, "\"a\\\"b\\\\c\" <a@x.org>"},
                    FormatCase{"NonAscii", {"J\xC3\xB6rg", "j@x.de"}, "\"J\xC3\xB6rg\" <j@x.de>"},
                    FormatCase{"DoubleBlank", {"a  b", "a@x.org"}, "\"a  b\" <a@x.org>"},
                    FormatCase{"Tab", {"a\tb", "a@x.org"}, "\"a\tb\" <a@x.org>"},
                    FormatCase{"Parentheses", {"John (work)", "j@x.org"}, "\"John (work)\" <j@x.org>"},
                    FormatCase{"NameWithoutAddress", {"Mail Delivery", ""}, "Mail Delivery <>"},
                    FormatCase{"LineBreaksCannotInjectFields", {"x\r\nBcc: e@vil", "a@x.org\r\n"},
                               "\"x  Bcc: e@vil\" <a@x.org>"}),
    CaseName<FormatCase>);

}  // namespace
}  // namespace pelmo
