/*
 * Checks the caseless search helpers FindText, ContainsText and StartsWithText on Windows-1252
 * text. Each table row runs under SCOPED_TRACE, so a failure names its row. ContainsText must
 * agree with FindText not returning npos, and an empty needle never matches in any of the
 * searches.
 */
#include "platform/TextSearch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelmo {
namespace {

// Shorthand so table rows can state "not found".
constexpr auto npos = std::string_view::npos;

struct FindCase {
  const char* name;
  std::string haystack;
  std::string needle;
  std::size_t expected;
};

TEST(FindText, FindsFirstOccurrenceIgnoringCase) {
  // For "aaab" and "AAB" the try at 0 fails on the third byte, so the search must resume at 1
  // rather than skip past the partial match. The non-ASCII rows show that letters fold both ways,
  // while signs and a letter with no one-byte capital do not.
  const std::vector<FindCase> cases = {
      {"ascii word", "Hello World", "world", 6},
      {"upper needle in lower text", "x-spam-flag: yes", "SPAM", 2},
      {"match at start", "Subject: hi", "subject:", 0},
      {"match at very end", "xyzABC", "abc", 3},
      {"whole text", "abc", "ABC", 0},
      {"needle longer than text", "ab", "abc", npos},
      {"absent", "Hello World", "word", npos},
      {"empty needle is never found", "abc", "", npos},
      {"empty text", "", "a", npos},
      {"restart after a partial match", "aaab", "AAB", 1},
      {"first of several", "ab-AB-ab", "ab", 0},
      {"both spellings of the first byte present", "Ax aY", "ay", 3},
      {"caseless first byte", "from [10.0.0.1]", "[10.0.0.1]", 5},
      {"caseless first byte, match at end", "xx1", "1", 2},
      {"embedded NUL bytes", std::string("a\0b\0c", 5), std::string("\0C", 2), 3},
      {"e acute finds E acute", "caf\xC9", "\xE9", 3},
      {"E acute finds e acute", "\xE9t\xE9", "\xC9T\xC9", 0},
      {"y diaeresis folds to its capital", "na\xFF", "NA\x9F", 0},
      {"s caron folds", "\x9Akoda", "\x8AKODA", 0},
      {"division sign is not a letter", "\xF7", "\xD7", npos},
      {"sharp s has no capital", "stra\xDF" "e", "STRASSE", npos},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FindText(c.haystack, c.needle), c.expected);
    EXPECT_EQ(ContainsText(c.haystack, c.needle), c.expected != npos);
  }
}

// StartsWithText applies the same folding but only at offset zero; a match found later, or an
// empty needle even against empty text, gives false.
TEST(FindText, StartsWithOnlyAtTheFirstPosition) {
  struct Case {
    const char* name;
    std::string haystack;
    std::string needle;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"header name any case", "RECEIVED: from x", "Received: from ", true},
      {"accented", "\xC9t\xE9", "\xE9T\xC9", true},
      {"whole text", "abc", "ABC", true},
      {"found later only", "x Received", "received", false},
      {"needle longer than text", "Rec", "Received", false},
      {"empty needle", "abc", "", false},
      {"empty text and needle", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StartsWithText(c.haystack, c.needle), c.expected);
  }
}

}  // namespace
}  // namespace pelmo
