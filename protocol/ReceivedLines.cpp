#include "ReceivedLines.h"

#include "platform/AsciiText.h"
#include "platform/TextSearch.h"

namespace pelmo {

namespace {

bool IsDigitsAndDots(std::string_view text) {
  for (char c : text)
    if (!IsAsciiDigit(c) && c != '.') return false;
  return true;
}

}  // namespace

std::optional<std::string> ExtractBracketedIp(std::string_view line) {
  // Positions here are 1-based like the scan they describe: s is the first
  // digit after the latest opening bracket, 0 while none has been seen. A
  // dropped candidate leaves s where it is.
  std::size_t s = 0;
  for (std::size_t p = 2; p <= line.size(); ++p) {
    const char c = line[p - 1];
    const char prev = line[p - 2];
    if (IsAsciiDigit(c) && (prev == '(' || prev == '[')) {
      s = p;
      continue;
    }
    if ((c == ')' || c == ']') && IsAsciiDigit(prev)) {
      const std::size_t first = s == 0 ? 1 : s;
      const std::string_view candidate = line.substr(first - 1, p - first);
      if (!candidate.empty() && IsDigitsAndDots(candidate)) return std::string(candidate);
    }
  }
  return std::nullopt;
}

// Lists the relay addresses of a header for the Received-line tests.
std::string CollectReceivedIps(const std::vector<std::string>& lines, bool allLines) {
  std::string result;
  for (const std::string& line : lines) {
    if (!StartsWithText(line, "Received: from ")) continue;
    if (auto ip = ExtractBracketedIp(line)) {
      result += *ip;
      result += ',';
    }
    if (!allLines) break;
  }
  if (!result.empty() && result.back() == ',') result.pop_back();
  return result;
}

}  // namespace pelmo
