#pragma once
// For the harnesses that run against the test POP3 server
// (scripts/with-test-servers.sh): its settings (the tests' own reader), and
// messages to deliver.

#include <fstream>
#include <random>
#include <string>

#include "support/TestServerEnv.h"

namespace pelmo::bench {

using test::TTestServerEnv;

// A message of one of seven sizes from 800 bytes to 250 KB, as a delivery
// agent writes it (LF line ends), after the given header lines.
inline std::string MakeMessage(std::mt19937& rng, const std::string& header) {
  static const size_t kSizes[] = {800, 2000, 4000, 8000, 20000, 60000, 250000};
  const size_t size = kSizes[rng() % 7];
  std::string m = header + "Date: Sat, 05 Dec 2026 10:00:00 +0000\n\n";
  while (m.size() < size) m += "Some ordinary words of a message body, line after line. " + std::to_string(rng()) + "\n";
  return m;
}

// Puts a message into the test server's mailbox (MAILDIRn/new) under a name
// of its own. The server reads it as another user, so it is not kept to its
// owner as Pelmo's own files are.
inline void DeliverToMaildir(const std::string& maildir, const std::string& name, const std::string& text) {
  const std::string path = maildir + "/new/" + name;
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace pelmo::bench
