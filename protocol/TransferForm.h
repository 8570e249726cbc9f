#pragma once
// The transfer form of a message (RFC 1939 §3, RFC 5321 §4.5.2): every line
// ends with CR LF, a line that begins with "." gets one more in front, and a
// line holding only "." ends the message. The store keeps each message file
// in this form, the local server sends it as it stands, and the POP3 and
// SMTP clients read and write it; this is the one place that knows the rule.

#include <string>
#include <string_view>
#include <vector>

namespace pelmo {

// The last line of every message in transfer form.
inline constexpr std::string_view kTransferEnd = ".\r\n";

// Appends one line: stuffed unless it already is, then CR LF.
inline void AppendTransferLine(std::string& out, std::string_view line, bool alreadyStuffed = false) {
  if (!alreadyStuffed && !line.empty() && line.front() == '.') out += '.';
  out += line;
  out += "\r\n";
}

// Whether bytes are a whole message in transfer form (end with the "." line).
bool IsTransferForm(std::string_view bytes);

// A stored file as lines. A file the store wrote is in transfer form; a file
// copied into a folder by hand may hold plain message text (LF line ends,
// unstuffed, no "." line). Stuffed tells which: the "." line was there and
// has been taken off.
struct TTransferLines {
  std::vector<std::string_view> Lines;
  bool Stuffed = false;
};
TTransferLines SplitTransferLines(std::string_view file);

// Undoes the stuffing of one line of a stuffed text. Only a doubled dot can
// be stuffing: a ".x" line that was never stuffed keeps its dot.
inline std::string_view UnstuffLine(std::string_view line) {
  if (line.size() >= 2 && line[0] == '.' && line[1] == '.') line.remove_prefix(1);
  return line;
}

// Message text (CR LF or LF lines, no stuffing, no terminator) in transfer
// form, "." line included.
std::string ToTransferForm(std::string_view text);
// A stored file (either kind above) in transfer form.
std::string NormalizeTransferForm(std::string_view file);
// The message text of a stored file: unstuffed, CR LF lines, no "." line.
std::string FromTransferForm(std::string_view file);

}  // namespace pelmo
