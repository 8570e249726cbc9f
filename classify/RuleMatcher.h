#pragma once
// All rules of a list tested against a message in one pass per part of the
// message. The "contains" rules of the header sections and of the body are
// compiled into one multi-pattern automaton each (Aho-Corasick over bytes
// folded through the Windows-1252 upper-case table, as FindText compares
// them), so a message's header and body are each read once however many
// rules there are. Rules whose test is not a plain search keep their own
// test. For every rule the answer is exactly TTolvarFilterItem::Test's.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "classify/FilterTypes.h"

namespace pelmo {

class TClassifyText;
class TTolvarFilterItem;
using TFilterItemPtr = std::shared_ptr<TTolvarFilterItem>;

// Aho-Corasick over folded bytes: a complete transition table on byte
// classes (a class per capital that occurs in a pattern, one for all other
// bytes), so every text byte costs one table look-up.
class TPatternAutomaton {
 public:
  // The patterns: folded, distinct and not empty.
  explicit TPatternAutomaton(const std::vector<std::string>& patterns);

  size_t PatternCount() const { return patternCount_; }
  size_t LongestPattern() const { return longest_; }

  // A state is an offset into the table; 0 is the start.
  using TState = std::uint32_t;
  static constexpr std::uint32_t kNoPattern = UINT32_MAX;

  TState Step(TState s, unsigned char byte) const { return table_[s + classOf_[byte]]; }
  // Whether a pattern ends at s (its own or a shorter one that is a suffix).
  bool HasOutput(TState s) const { return s >= firstOutput_; }
  // The longest pattern that ends at s, or kNoPattern.
  std::uint32_t Output(TState s) const { return table_[s + width_ - 1]; }
  // The next shorter pattern that is a suffix of pattern p, or kNoPattern.
  std::uint32_t ShorterOutput(std::uint32_t p) const { return suffixPattern_[p]; }

 private:
  size_t patternCount_ = 0;
  size_t longest_ = 0;
  std::uint32_t width_ = 0;  // classes plus the output column
  TState firstOutput_ = 0;   // states with an output are numbered last
  std::uint32_t classOf_[256] = {};
  std::vector<std::uint32_t> table_;
  std::vector<std::uint32_t> suffixPattern_;
};

// How a compiled rule is answered.
enum class TRuleRoute : std::uint8_t {
  Never,   // a search text no line can hold (empty, or with a line break)
  Direct,  // the rule's own test
  Header,  // the header automaton
  Body,    // the body automaton
};

// The patterns of one automaton and what each is needed for.
struct TPatternGroup {
  std::vector<std::string> Patterns;  // folded
  // For the header: the section bits of the rules that search a pattern;
  // for the body: 1.
  std::vector<std::uint8_t> Needed;
  std::uint8_t Used = 0;  // all bits of Needed together
  std::shared_ptr<const TPatternAutomaton> Automaton;
};

// One rule as it was compiled, with its own copy of the fields that decide
// whether and how it is tested.
struct TCompiledRule {
  TFilterItemPtr Item;
  bool Active = false;
  TFilterAction Action = TFilterAction::None;
  TFilterSection Section = TFilterSection::None;
  std::string SearchText;
  TRuleRoute Route = TRuleRoute::Direct;
  std::uint8_t SectionBit = 0;
  std::uint32_t Pattern = 0;
};

// A list's rules in order, compiled. Immutable once built, so classifying
// threads share it.
class TCompiledRules {
 public:
  // previous, when given, lends its automata where the patterns are the same
  // (adding or changing rules that are tested directly builds nothing).
  TCompiledRules(const std::vector<TFilterItemPtr>& items, const TCompiledRules* previous);

  // Whether these are the rules compiled: the same rules in the same order
  // with the same Active, Action, Section and SearchText.
  bool Describes(const std::vector<TFilterItemPtr>& items) const;

  const std::vector<TCompiledRule>& Rules() const { return rules_; }
  const TPatternGroup& HeaderGroup() const { return *header_; }
  const TPatternGroup& BodyGroup() const { return *body_; }

 private:
  std::vector<TCompiledRule> rules_;
  std::shared_ptr<const TPatternGroup> header_;
  std::shared_ptr<const TPatternGroup> body_;
};

// The answers of one compiled list for one message. The header and the body
// are scanned on the first question that needs them; a rule that is tested
// directly is tested when asked.
class TRuleMatcher {
 public:
  // Both must outlive the matcher.
  TRuleMatcher(const TCompiledRules& rules, const TClassifyText& text) : rules_(rules), text_(text) {}

  // What TTolvarFilterItem::Test says for rule index of the compiled list.
  bool Matches(size_t index);

 private:
  struct TScan;
  void ScanHeader();
  void ScanPlainBody();
  void ScanStrippedBody();

  const TCompiledRules& rules_;
  const TClassifyText& text_;
  bool headerScanned_ = false;
  bool plainScanned_ = false;
  bool strippedScanned_ = false;
  std::vector<std::uint8_t> headerHits_;  // per pattern: the section bits where it was found
  std::vector<std::uint8_t> bodyHits_;    // per pattern: 1 once found
  size_t bodyComplete_ = 0;               // patterns found in the body so far
};

}  // namespace pelmo
