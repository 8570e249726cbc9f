#pragma once
// The settings of the test POP3 server that scripts/with-test-servers.sh
// starts (tests/servers/dovecot.sh): the file PELMO_DOVECOT_ENV names holds
// KEY=value lines, HOST and PORT, and USER, PASS, MAILDIR of the first
// mailbox with USERn, PASSn, MAILDIRn of the others. Header-only, so that
// the benches can use it without the test framework.

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

namespace pelmo::test {

class TTestServerEnv {
 public:
  // Reads the file PELMO_DOVECOT_ENV names; empty when the variable is
  // unset or the file cannot be read.
  static TTestServerEnv Load() {
    const char* path = std::getenv("PELMO_DOVECOT_ENV");
    return FromFile(path ? path : "");
  }

  static TTestServerEnv FromFile(const std::string& path) {
    TTestServerEnv env;
    env.path_ = path;
    if (path.empty()) return env;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
      if (const auto eq = line.find('='); eq != std::string::npos) env.values_[line.substr(0, eq)] = line.substr(eq + 1);
    return env;
  }

  // The file read; empty when PELMO_DOVECOT_ENV is unset.
  const std::string& Path() const { return path_; }
  // No setting was read: no test server is running for us.
  bool Empty() const { return values_.empty(); }

  // A setting by name ("PORT", "MAILDIR3"); empty when missing.
  std::string Value(const std::string& key) const {
    const auto it = values_.find(key);
    return it == values_.end() ? std::string() : it->second;
  }

  std::string Host() const {
    const std::string host = Value("HOST");
    return host.empty() ? "127.0.0.1" : host;
  }
  // 0 when PORT is missing or no port number.
  std::uint16_t Port() const {
    const std::string text = Value("PORT");
    std::uint16_t port = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    return error == std::errc() && end == text.data() + text.size() ? port : 0;
  }

  // The settings of mailbox n: 1 is USER, PASS, MAILDIR; n > 1 is USERn,
  // PASSn, MAILDIRn.
  std::string User(int n = 1) const { return Value("USER" + Suffix(n)); }
  std::string Pass(int n = 1) const { return Value("PASS" + Suffix(n)); }
  std::string Maildir(int n = 1) const { return Value("MAILDIR" + Suffix(n)); }

 private:
  static std::string Suffix(int n) { return n > 1 ? std::to_string(n) : std::string(); }

  std::string path_;
  std::map<std::string, std::string> values_;
};

}  // namespace pelmo::test
