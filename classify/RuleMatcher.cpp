#include "RuleMatcher.h"

#include <algorithm>
#include <array>
#include <map>

#include "classify/ClassifyText.h"
#include "classify/TolvarFilterItem.h"
#include "platform/AsciiText.h"
#include "platform/TextSearch.h"
#include "platform/UpperCase.h"

namespace pelmo {

namespace {

constexpr std::uint32_t kNone = TPatternAutomaton::kNoPattern;

// A search text longer than this keeps its own test: the table grows with
// the patterns' total length, and such texts are rare.
constexpr size_t kLongestCompiled = 256;

// The header sections searched by the automaton, one bit each. A hit on a
// logical line counts for Present In Any Header always, and for a named
// section when the line starts with the section's name.
constexpr std::uint8_t kAnyHeaderBit = 1;
struct TSectionPrefix {
  TFilterSection section;
  std::string_view prefix;
  std::uint8_t bit;
};
constexpr std::array<TSectionPrefix, 6> kPrefixes = {{
    {TFilterSection::From, "From:", 2},
    {TFilterSection::To, "To:", 4},
    {TFilterSection::CC, "CC:", 8},
    {TFilterSection::Subject, "Subject:", 16},
    {TFilterSection::Received, "Received:", 32},
    {TFilterSection::ReplyTo, "Reply-To:", 64},
}};
constexpr std::uint8_t kSubjectBit = 16;

std::uint8_t HeaderBit(TFilterSection s) {
  if (s == TFilterSection::AnyHeader) return kAnyHeaderBit;
  for (const auto& p : kPrefixes)
    if (p.section == s) return p.bit;
  return 0;
}

std::uint8_t PrefixBits(std::string_view line) {
  std::uint8_t bits = 0;
  for (const auto& p : kPrefixes)
    if (StartsWithText(line, p.prefix)) bits |= p.bit;
  return bits;
}

bool IsFoldedLine(std::string_view line) { return !line.empty() && (line.front() == '\t' || line.front() == ' '); }

// Collects a group's patterns; rules searching the same folded text share
// one.
class TGroupBuilder {
 public:
  std::uint32_t Add(const std::string& searchText, std::uint8_t bit) {
    auto [it, added] = index_.try_emplace(UpperText(searchText), static_cast<std::uint32_t>(group_.Patterns.size()));
    if (added) {
      group_.Patterns.push_back(it->first);
      group_.Needed.push_back(0);
    }
    group_.Needed[it->second] |= bit;
    group_.Used |= bit;
    return it->second;
  }

  // The group; the previous one as it is, or its automaton, when the
  // patterns are the same.
  std::shared_ptr<const TPatternGroup> Finish(const std::shared_ptr<const TPatternGroup>& previous) {
    if (previous && previous->Patterns == group_.Patterns) {
      if (previous->Needed == group_.Needed) return previous;
      group_.Automaton = previous->Automaton;
    } else {
      group_.Automaton = std::make_shared<const TPatternAutomaton>(group_.Patterns);
    }
    return std::make_shared<const TPatternGroup>(std::move(group_));
  }

 private:
  TPatternGroup group_;
  std::map<std::string, std::uint32_t> index_;
};

}  // namespace

// ---------------------------------------------------------------------------
// The automaton

TPatternAutomaton::TPatternAutomaton(const std::vector<std::string>& patterns) : patternCount_(patterns.size()) {
  // Byte classes: one per capital that occurs in a pattern, 0 for the rest.
  std::array<std::uint32_t, 256> classOfCapital{};
  std::uint32_t classes = 1;
  for (const auto& p : patterns) {
    longest_ = std::max(longest_, p.size());
    for (const unsigned char c : p)
      if (classOfCapital[c] == 0) classOfCapital[c] = classes++;
  }
  const auto& upper = UpperTable();
  for (int b = 0; b < 256; ++b) classOf_[b] = classOfCapital[upper[static_cast<size_t>(b)]];

  // The trie; state 0 is the root.
  std::vector<std::uint32_t> child(classes, kNone);
  std::vector<std::uint32_t> own(1, kNone);  // the pattern ending at a state
  std::vector<std::uint32_t> stateOf(patterns.size());
  for (std::uint32_t k = 0; k < patterns.size(); ++k) {
    std::uint32_t s = 0;
    for (const unsigned char c : patterns[k]) {
      const size_t slot = s * classes + classOfCapital[c];
      if (child[slot] == kNone) {
        child[slot] = static_cast<std::uint32_t>(own.size());
        own.push_back(kNone);
        child.resize(child.size() + classes, kNone);
      }
      s = child[slot];
    }
    own[s] = k;
    stateOf[k] = s;
  }
  const size_t states = own.size();

  // Breadth first: the failure links, the complete transitions (a missing
  // child goes where the failure state goes) and the longest pattern ending
  // at each state.
  std::vector<std::uint32_t> fail(states, 0), output(states, kNone), order;
  order.reserve(states);
  order.push_back(0);
  std::vector<std::uint32_t>& delta = child;  // completed in place
  for (size_t q = 0; q < order.size(); ++q) {
    const std::uint32_t s = order[q];
    output[s] = own[s] != kNone ? own[s] : (s == 0 ? kNone : output[fail[s]]);
    for (std::uint32_t c = 0; c < classes; ++c) {
      std::uint32_t& t = delta[s * classes + c];
      const std::uint32_t viaFail = s == 0 ? 0 : delta[fail[s] * classes + c];
      if (t == kNone) {
        t = viaFail;
      } else {
        fail[t] = viaFail;
        order.push_back(t);
      }
    }
  }
  suffixPattern_.resize(patterns.size());
  for (std::uint32_t k = 0; k < patterns.size(); ++k) suffixPattern_[k] = output[fail[stateOf[k]]];

  // Renumber so that the states with an output come last: the scan then
  // tells them by one comparison. Each row is the classes' next states (as
  // row offsets) and, last, the state's output.
  width_ = classes + 1;
  std::vector<std::uint32_t> renumbered(states);
  std::uint32_t next = 0;
  for (size_t s = 0; s < states; ++s)
    if (output[s] == kNone) renumbered[s] = next++;
  firstOutput_ = next * width_;
  for (size_t s = 0; s < states; ++s)
    if (output[s] != kNone) renumbered[s] = next++;
  table_.assign(states * width_, 0);
  for (size_t s = 0; s < states; ++s) {
    std::uint32_t* row = &table_[renumbered[s] * width_];
    for (std::uint32_t c = 0; c < classes; ++c) row[c] = renumbered[delta[s * classes + c]] * width_;
    row[classes] = output[s];
  }
}

// ---------------------------------------------------------------------------
// The compiled list

TCompiledRules::TCompiledRules(const std::vector<TFilterItemPtr>& items, const TCompiledRules* previous) {
  TGroupBuilder headerGroup, bodyGroup;
  rules_.reserve(items.size());
  for (const auto& item : items) {
    TCompiledRule r;
    r.Item = item;
    r.Active = item->Active;
    r.Action = item->Action;
    r.Section = item->Section;
    r.SearchText = item->SearchText;
    const bool applied = r.Active && (r.Action == TFilterAction::Accept || r.Action == TFilterAction::Reject);
    const bool body = r.Section == TFilterSection::Body;
    const std::uint8_t bit = HeaderBit(r.Section);
    if (applied && (body || bit != 0)) {
      // These sections search single lines (the header's joined lines, the
      // Subject's letters, the body line by line): a text that is empty or
      // holds a line break is in none of them.
      if (r.SearchText.empty() || r.SearchText.find_first_of("\r\n") != std::string::npos) {
        r.Route = TRuleRoute::Never;
      } else if (r.SearchText.size() > kLongestCompiled) {
        r.Route = TRuleRoute::Direct;
      } else if (body) {
        r.Route = TRuleRoute::Body;
        r.SectionBit = 1;
        r.Pattern = bodyGroup.Add(r.SearchText, 1);
      } else if (bit == kAnyHeaderBit && r.SearchText.front() == '\t') {
        // A TAB-folded line also counts as a logical line of its own,
        // starting with its TAB; the rule's own test knows that case.
        r.Route = TRuleRoute::Direct;
      } else {
        r.Route = TRuleRoute::Header;
        r.SectionBit = bit;
        r.Pattern = headerGroup.Add(r.SearchText, bit);
      }
    }
    rules_.push_back(std::move(r));
  }
  header_ = headerGroup.Finish(previous ? previous->header_ : nullptr);
  body_ = bodyGroup.Finish(previous ? previous->body_ : nullptr);
}

bool TCompiledRules::Describes(const std::vector<TFilterItemPtr>& items) const {
  if (items.size() != rules_.size()) return false;
  for (size_t i = 0; i < items.size(); ++i) {
    const TCompiledRule& r = rules_[i];
    const TTolvarFilterItem& item = *items[i];
    if (r.Item.get() != &item || r.Active != item.Active || r.Action != item.Action || r.Section != item.Section ||
        r.SearchText != item.SearchText)
      return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Scanning a message

// Runs the automaton over a text and notes the patterns found, each with
// the bits of the part of the message it was found in.
struct TRuleMatcher::TScan {
  const TPatternAutomaton& automaton;
  const std::vector<std::uint8_t>& needed;
  std::vector<std::uint8_t>& hits;
  size_t& complete;
  TPatternAutomaton::TState state = 0;

  // Every pattern found wherever a rule needs it: nothing left to learn.
  bool Done() const { return complete == automaton.PatternCount(); }

  // The patterns ending at state s, walked from the longest. A pattern that
  // already has the bits had its shorter ones noted with them too, so the
  // walk stops there and each pattern is visited once per bit at most.
  void Note(TPatternAutomaton::TState s, std::uint8_t bits) {
    for (std::uint32_t p = automaton.Output(s); p != kNone; p = automaton.ShorterOutput(p)) {
      const std::uint8_t before = hits[p];
      if ((before & bits) == bits) break;
      hits[p] = static_cast<std::uint8_t>(before | bits);
      if ((before & needed[p]) != needed[p] && (hits[p] & needed[p]) == needed[p]) ++complete;
    }
  }

  // Continues the scan over bytes; false once Done.
  bool Feed(std::string_view bytes, std::uint8_t bits) {
    for (const char c : bytes) {
      state = automaton.Step(state, static_cast<unsigned char>(c));
      if (automaton.HasOutput(state)) {
        Note(state, bits);
        if (Done()) return false;
      }
    }
    return true;
  }

  // The same over the line's ASCII letters and blanks only.
  bool FeedLetters(std::string_view line, std::uint8_t bits) {
    for (const char c : line) {
      if (c != ' ' && !IsAsciiAlpha(c)) continue;
      state = automaton.Step(state, static_cast<unsigned char>(c));
      if (automaton.HasOutput(state)) {
        Note(state, bits);
        if (Done()) return false;
      }
    }
    return true;
  }

  // Scans a text of its own from the start state; false once Done. A long
  // text goes as four parts side by side, which keeps the processor busy
  // while each step waits for its table read. Each part after the first
  // begins the longest pattern's length less one before its share, so
  // every occurrence lies wholly in a part.
  bool FeedWhole(std::string_view text, std::uint8_t bits) {
    constexpr size_t kParts = 4;
    const size_t overlap = automaton.LongestPattern() - 1;
    const size_t share = text.size() / kParts;
    state = 0;
    if (share < 4 * overlap + 1024) return Feed(text, bits);
    const unsigned char* part[kParts];
    size_t length[kParts];
    for (size_t k = 0; k < kParts; ++k) {
      const size_t from = k == 0 ? 0 : k * share - overlap;
      const size_t to = k + 1 == kParts ? text.size() : (k + 1) * share;
      part[k] = reinterpret_cast<const unsigned char*>(text.data()) + from;
      length[k] = to - from;
    }
    const size_t common = *std::min_element(length, length + kParts);
    // Spelt out so that the four states stay in registers.
    TPatternAutomaton::TState s[kParts] = {};
    TPatternAutomaton::TState s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    const unsigned char *p0 = part[0], *p1 = part[1], *p2 = part[2], *p3 = part[3];
    for (size_t i = 0; i < common; ++i) {
      s0 = automaton.Step(s0, p0[i]);
      s1 = automaton.Step(s1, p1[i]);
      s2 = automaton.Step(s2, p2[i]);
      s3 = automaton.Step(s3, p3[i]);
      if (automaton.HasOutput(std::max(std::max(s0, s1), std::max(s2, s3)))) {
        for (const auto at : {s0, s1, s2, s3})
          if (automaton.HasOutput(at)) Note(at, bits);
        if (Done()) return false;
      }
    }
    s[0] = s0;
    s[1] = s1;
    s[2] = s2;
    s[3] = s3;
    for (size_t k = 0; k < kParts; ++k) {
      state = s[k];
      if (!Feed(std::string_view(reinterpret_cast<const char*>(part[k]) + common, length[k] - common), bits))
        return false;
    }
    return true;
  }
};

bool TRuleMatcher::Matches(size_t index) {
  const TCompiledRule& r = rules_.Rules()[index];
  switch (r.Route) {
    case TRuleRoute::Never:
      return false;
    case TRuleRoute::Direct:
      return r.Item->Test(text_);
    case TRuleRoute::Header:
      if (!headerScanned_) ScanHeader();
      return (headerHits_[r.Pattern] & r.SectionBit) != 0;
    case TRuleRoute::Body:
      if (!text_.HasBody()) return false;
      if (!plainScanned_) ScanPlainBody();
      if (bodyHits_[r.Pattern] != 0) return true;
      // The second search, in the text with its markup removed.
      if (!strippedScanned_) ScanStrippedBody();
      return bodyHits_[r.Pattern] != 0;
  }
  return false;
}

void TRuleMatcher::ScanHeader() {
  headerScanned_ = true;
  const TPatternGroup& group = rules_.HeaderGroup();
  headerHits_.assign(group.Patterns.size(), 0);
  size_t complete = 0;
  TScan scan{*group.Automaton, group.Needed, headerHits_, complete};
  // Each logical line once: a line that is not folded (the first line
  // always) joined with the folded lines after it, each as one blank and
  // the line without its first character.
  const auto& lines = text_.HeaderLines();
  const size_t end = text_.HeaderEnd();
  for (size_t i = 0; i < end; ++i) {
    if (i > 0 && IsFoldedLine(lines[i])) continue;
    const std::uint8_t bits = (kAnyHeaderBit | PrefixBits(lines[i])) & group.Used;
    if (bits == 0) continue;
    scan.state = 0;
    if (!scan.Feed(lines[i], bits)) return;
    for (size_t k = i + 1; k < end && IsFoldedLine(lines[k]); ++k)
      if (!scan.Feed(" ", bits) || !scan.Feed(lines[k].substr(1), bits)) return;
    // A subject written with dots or digits between its letters: its
    // physical line's letters and blanks are searched as well.
    if (bits & kSubjectBit) {
      scan.state = 0;
      if (!scan.FeedLetters(lines[i], kSubjectBit)) return;
    }
  }
}

void TRuleMatcher::ScanPlainBody() {
  plainScanned_ = true;
  const TPatternGroup& group = rules_.BodyGroup();
  bodyHits_.assign(group.Patterns.size(), 0);
  TScan scan{*group.Automaton, group.Needed, bodyHits_, bodyComplete_};
  scan.FeedWhole(text_.BodyText(), 1);
}

void TRuleMatcher::ScanStrippedBody() {
  strippedScanned_ = true;
  const TPatternGroup& group = rules_.BodyGroup();
  TScan scan{*group.Automaton, group.Needed, bodyHits_, bodyComplete_};
  if (scan.Done()) return;
  // An occurrence in the stripped body that spans no removed markup is one
  // in the plain body as well (removing bytes adds no line break, so the
  // stripped body starts no earlier in the original text), and the plain
  // scan has found it. What is left are occurrences across a point where
  // markup was removed: each lies within the longest pattern's length less
  // one on either side of that point.
  const std::string_view body = text_.StrippedBodyText();
  const std::vector<size_t>& cuts = text_.StrippedBodyCuts();
  const size_t reach = group.Automaton->LongestPattern() - 1;
  for (size_t k = 0; k < cuts.size();) {
    const size_t from = cuts[k] > reach ? cuts[k] - reach : 0;
    size_t to = std::min(body.size(), cuts[k] + reach);
    for (++k; k < cuts.size() && cuts[k] <= to + reach; ++k) to = std::min(body.size(), cuts[k] + reach);
    if (from < to && !scan.FeedWhole(body.substr(from, to - from), 1)) return;
  }
}

}  // namespace pelmo
