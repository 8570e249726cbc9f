#pragma once
// Splitting byte text into lines the way a text list does it: a line ends at
// CR LF, LF or a lone CR; a line end at the very end adds no empty line.

#include <string>
#include <string_view>
#include <vector>

namespace pelmo {

inline constexpr std::string_view kCrLf = "\r\n";

std::vector<std::string> SplitLines(std::string_view text);

// Each line followed by CR LF.
std::string JoinLines(const std::vector<std::string>& lines);

// Removes leading and trailing blanks and control characters (bytes <= 0x20).
std::string_view TrimBlanks(std::string_view text);

// Case-insensitive (ASCII) equality, for section and key names.
bool SameTextAscii(std::string_view a, std::string_view b);

}  // namespace pelmo
