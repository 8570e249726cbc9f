#pragma once
// A mailbot entry: a message whose subject names the entry is answered with
// the entry's text and files.

#include <string>
#include <string_view>
#include <vector>

namespace pelmo {

struct TMailbotRecord {
  std::string name;                // the subject that requests this mailbot
  std::string text;                // the body of the reply
  std::vector<std::string> files;  // full paths of the files to attach
};

// mailbot.ini holds one section per entry: "[name]", "text=" + text, then one
// "file=" + path line per file. The text is kept on its one line with each
// line break written as the two bytes \n and each backslash as \\, so a
// multi-line text survives a save and a load.
std::string EscapeMailbotText(std::string_view text);
std::string UnescapeMailbotText(std::string_view stored);

std::string FormatMailbotFile(const std::vector<TMailbotRecord>& mailbots);
std::vector<TMailbotRecord> ParseMailbotFile(std::string_view bytes);

}  // namespace pelmo
