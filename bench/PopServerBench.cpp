// RETR of every message of a 2,000-message inbox by a client on loopback:
// our local POP3 server beside the test Dovecot serving the same messages,
// in one run. Run it under scripts/with-test-servers.sh; it prints MB/s for
// both and asserts nothing.
//
//   scripts/with-test-servers.sh build/dev/bin/pelmo_bench_PopServerBench [N]

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>

#include "bench/TestServerEnv.h"
#include "platform/Files.h"
#include "protocol/MailMessage.h"
#include "protocol/Pop3Client.h"
#include "store/PopServer.h"

using namespace pelmo;
using Clock = std::chrono::steady_clock;

namespace {

std::string MakeMessage(std::mt19937& rng, int i) {
  return bench::MakeMessage(rng, "From: s" + std::to_string(i) + "@example.org\nTo: bob@example.net\nSubject: message " +
                                      std::to_string(i) + "\n");
}

// Retrieves every message; returns the bytes received and the seconds taken.
std::pair<double, double> RetrieveAll(const std::string& host, std::uint16_t port, const std::string& user,
                                      const std::string& password) {
  TTcpConnection tcp;
  // The last argument is the connection timeout.
  tcp.Connect(host, port, 15000);
  TPop3Client pop(tcp);
  pop.Connect();
  pop.Login(user, password);
  // The clock starts after login, so connecting and authentication are left out of the time, but
  // STAT is included.
  const auto t0 = Clock::now();
  const auto count = pop.Stat().Count;
  double bytes = 0;
  for (std::uint64_t i = 1; i <= count; ++i) bytes += static_cast<double>(pop.Retr(i).size());
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  pop.Quit();
  return {bytes, seconds};
}

class THost : public TPopServerHost {
 public:
  explicit THost(TTolvarMessageCollection& inbox) : inbox_(inbox) {}
  std::optional<TPopAccount> FindAccount(const std::string& loginName) override {
    // Only the login "bench" exists, and its password is "bench".
    if (loginName != "bench") return std::nullopt;
    TPopAccount a;
    a.Inbox = &inbox_;
    a.Password = "bench";
    return a;
  }
  void AddStatus(const std::string&) override {}
  bool ProxyEnabled() const override { return false; }

 private:
  TTolvarMessageCollection& inbox_;
};

}  // namespace

int main(int argc, char** argv) {
  // Sets the message count, 2000 by default; an argument that is not a number gives 0.
  const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  const auto env = bench::TTestServerEnv::Load();
  if (env.Empty()) {
    std::fprintf(stderr, "Run under scripts/with-test-servers.sh (no PELMO_DOVECOT_ENV).\n");
    return 1;
  }
  const std::string host = env.Host();
  const std::string maildir = env.Maildir(2);
  char templ[] = "/tmp/pelmo-popbench-XXXXXX";
  const std::string home = WithTrailingSlash(::mkdtemp(templ));

  // The same messages in Dovecot's mailbox and in a folder of ours.
  std::mt19937 rng(7);
  ForceDirectories(maildir + "/new");
  ForceDirectories(home + "inbox/");
  for (int i = 0; i < n; ++i) {
    const std::string text = MakeMessage(rng, i);
    // The pid and the ".bench" suffix in the file name let the cleanup at the end remove only the
    // files this run added.
    bench::DeliverToMaildir(maildir, std::to_string(::getpid()) + "." + std::to_string(i) + ".bench", text);
    TMailMessage m;
    m.Parse(text);
    WriteFileAtomic(home + "inbox/" + MessageFileName(i), m.SaveToStoredText());
  }

  // The test server is timed first, then ours, one after the other in the same process.
  const auto dovecot = RetrieveAll(host, env.Port(), env.User(2), env.Pass(2));

  TTolvarMessageCollection inbox(home + "inbox/");
  THost serverHost(inbox);
  TPopServer server(serverHost);
  // Port 0 has the system pick a free port, which ListeningPort then reports to the client.
  server.SetPort(0);
  server.SetActive(true);
  const auto ours = RetrieveAll("127.0.0.1", server.ListeningPort(), "bench", "bench");
  server.SetActive(false);

  std::printf("RETR of %d messages on loopback\n", n);
  // Bytes are divided by 1048576 and then by seconds, so 209715200 bytes in 2 s prints 200.0 MB
  // and 100.0 MB/s.
  std::printf("Dovecot:      %8.1f MB in %6.3f s  %8.1f MB/s\n", dovecot.first / 1048576, dovecot.second,
              dovecot.first / 1048576 / dovecot.second);
  std::printf("Pelmo server: %8.1f MB in %6.3f s  %8.1f MB/s\n", ours.first / 1048576, ours.second,
              ours.first / 1048576 / ours.second);

  for (const auto& e : ListDirectory(maildir + "/new"))
    if (e.name.find(".bench") != std::string::npos) DeleteFileIfExists(maildir + "/new/" + e.name);
  // The maildir cur folder is checked as well as new, since a maildir can keep messages in either.
  for (const auto& e : ListDirectory(maildir + "/cur"))
    if (e.name.find(".bench") != std::string::npos) DeleteFileIfExists(maildir + "/cur/" + e.name);
  // Removes the temporary folder made by mkdtemp, along with our copy of the inbox.
  RemoveTree(home);
  return 0;
}
