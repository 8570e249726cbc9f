#pragma once
// The reference a fetch is timed against: a POP3 client with nothing in it
// but the download, on plain sockets. It works in lock-step (one command,
// then its reply), as most clients do, and files nothing: each message goes
// to a file of its own, as it came (dot-stuffing undone), without a sync.

#include <cstdint>
#include <string>

namespace pelmo::bench {

struct TPlainFetchResult {
  int Messages = 0;
  std::uint64_t Bytes = 0;  // as written to the files
};

// USER, PASS, STAT, then RETR n (written to outFolder/n.eml) and DELE n for
// every message, QUIT. Throws std::runtime_error naming the command and the
// server's reply, or the socket call that failed.
TPlainFetchResult PlainFetch(const std::string& host, std::uint16_t port, const std::string& user,
                             const std::string& password, const std::string& outFolder);

}  // namespace pelmo::bench
