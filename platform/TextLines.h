#pragma once
// Splitting byte text into lines the way a text list does it: a line ends at
// CR LF, LF or a lone CR; a line end at the very end adds no empty line.

#include <string>
#include <string_view>
#include <vector>

namespace pelmo {

inline constexpr std::string_view kCrLf = "\r\n";

std::vector<std::string> SplitLines(std::string_view text);
// The same lines as views into text, for readers that only search them.
std::vector<std::string_view> SplitLineViews(std::string_view text);

// Splits message text into lines without copying: at CR LF when the text
// holds any, otherwise at LF (a file written with Unix line ends). A bare CR
// or LF inside a CR LF text stays in its line, so no byte is lost.
std::vector<std::string_view> SplitMessageLines(std::string_view text);

// Each line followed by CR LF.
std::string JoinLines(const std::vector<std::string>& lines);

// Removes leading and trailing blanks and control characters (bytes <= 0x20).
std::string_view TrimBlanks(std::string_view text);

}  // namespace pelmo
