#pragma once
// Which actions the activity log records, and how long it keeps them. Kept in
// section "log" of the global options file.

#include <cstdint>

namespace pelmo {

struct TLogOptions {
  std::int32_t TrimDays = 30;  // lines older than this are trimmed; below 1 no trimming
  bool LogAccepted = true;     // "Accepted" and "Ok" lines
  bool LogTrashed = true;
  bool LogQuarantined = true;
  bool LogQueued = true;
  bool LogRejected = true;
  bool LogRedirected = true;
  bool LogError = true;
  bool LogAutoReply = true;
  bool LogMailbot = true;
  bool LogAutoAdd = true;  // "AddFilter" lines
};

}  // namespace pelmo
