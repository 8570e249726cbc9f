/*
 * Converts message text to and from the transfer form, always through SplitTransferLines, which
 * splits a file into lines and tells by a closing "." line whether they are stuffed;
 * ToTransferForm stuffs every line, NormalizeTransferForm stuffs only unstuffed ones, and
 * FromTransferForm unstuffs.
 */
#include "TransferForm.h"

#include "platform/TextLines.h"

namespace pelmo {

bool IsTransferForm(std::string_view bytes) {
  return bytes == kTransferEnd || (bytes.size() >= 5 && bytes.substr(bytes.size() - 5) == "\r\n.\r\n");
}

TTransferLines SplitTransferLines(std::string_view file) {
  TTransferLines result;
  result.Lines = SplitMessageLines(file);
  // A final "." line marks a file the store wrote; without it every line is taken as plain,
  // unstuffed text.
  if (!result.Lines.empty() && result.Lines.back() == ".") {
    result.Lines.pop_back();
    result.Stuffed = true;
  }
  return result;
}

std::string ToTransferForm(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16 + 8);
  for (const auto line : SplitMessageLines(text)) AppendTransferLine(out, line);
  out += kTransferEnd;
  return out;
}

std::string NormalizeTransferForm(std::string_view file) {
  const TTransferLines t = SplitTransferLines(file);
  std::string out;
  out.reserve(file.size() + file.size() / 16 + 8);
  for (const auto line : t.Lines) AppendTransferLine(out, line, t.Stuffed);
  out += kTransferEnd;
  return out;
}

std::string FromTransferForm(std::string_view file) {
  const TTransferLines t = SplitTransferLines(file);
  std::string out;
  out.reserve(file.size());
  for (const auto line : t.Lines) {
    out += t.Stuffed ? UnstuffLine(line) : line;
    out += "\r\n";
  }
  return out;
}

}  // namespace pelmo
