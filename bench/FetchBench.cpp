// The fetch against a local POP3 server: N messages of mixed sizes fetched
// into the folders with 200 rules, with the time split into network,
// classification and disk. Run it under scripts/with-test-servers.sh (it
// uses the second test mailbox): the figures are printed, nothing is
// asserted.
//
//   scripts/with-test-servers.sh build/dev/bin/pelmo_bench_FetchBench [N]

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>

#include "engine/TolvarUnit.h"
#include "bench/TestServerEnv.h"
#include "platform/Files.h"
#include "protocol/Pop3Client.h"

using namespace pelmo;
using Clock = std::chrono::steady_clock;

namespace {

// Turns a steady-clock duration into fractional seconds for the printed figures.
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string MakeMessage(std::mt19937& rng, int i) {
  return bench::MakeMessage(rng, "Received: from relay" + std::to_string(i % 50) + ".example.org ([198.51.100." +
                                      std::to_string(1 + i % 200) + "]) by mx.example.net\n" + "From: \"Sender " +
                                      std::to_string(i) + "\" <s" + std::to_string(i % 300) + "@example.org>\n" +
                                      "To: bob@example.net\nSubject: message " + std::to_string(i) +
                                      (i % 5 == 0 ? " offer" : "") + "\nMessage-ID: <" + std::to_string(i) +
                                      "@example.org>\n");
}

// Rule r takes section kSections[r % 8], so sections repeat every eight rules, and every third
// rule (r = 0, 3, 6, …) accepts. The seed goes into the generic texts, so the global list (seed 1)
// and the account list (seed 2) get different texts for the same r.
void AddRules(TTolvarFilters& list, int count, int seed) {
  static const TFilterSection kSections[] = {TFilterSection::From,    TFilterSection::To,   TFilterSection::Subject,
                                            TFilterSection::Received, TFilterSection::Body, TFilterSection::AnyHeader,
                                            TFilterSection::ReceivedIp, TFilterSection::Attachment};
  for (int r = 0; r < count; ++r) {
    const TFilterSection section = kSections[r % 8];
    std::string text = section == TFilterSection::ReceivedIp   ? "203.0." + std::to_string(r) + ".*"
                       : section == TFilterSection::Attachment ? "*.scr" + std::to_string(r)
                                                              : "nomatch-" + std::to_string(seed) + "-" + std::to_string(r);
    list.AddRuleIfAbsent(text, r % 3 == 0 ? TFilterAction::Accept : TFilterAction::Reject, section);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, and the bench then delivers no messages.
  const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  const auto env = bench::TTestServerEnv::Load();
  if (env.Empty()) {
    std::fprintf(stderr, "Run under scripts/with-test-servers.sh (no PELMO_DOVECOT_ENV).\n");
    return 1;
  }
  const std::string maildir = env.Maildir(2);
  const std::string host = env.Host();
  const auto port = env.Port();

  // The fixed seed 42 makes every call deliver the same messages. The process id in the file names
  // keeps them apart from other runs' files. The lambda returns the total size in bytes.
  auto deliver = [&] {
    std::mt19937 rng(42);
    ForceDirectories(maildir + "/new");
    size_t bytes = 0;
    for (int i = 0; i < n; ++i) {
      const std::string text = MakeMessage(rng, i);
      bytes += text.size();
      bench::DeliverToMaildir(maildir, std::to_string(::getpid()) + "." + std::to_string(i) + ".bench", text);
    }
    return bytes;
  };

  // 1. Network alone: TOP and RETR of every message, nothing kept.
  const size_t bytes = deliver();
  Clock::duration network{}, classify{}, disk{};
  std::vector<std::string> headers, texts;
  {
    TTcpConnection tcp;
    tcp.Connect(host, port, 15000);
    TPop3Client pop(tcp);
    pop.Connect();
    pop.Login(env.User(2), env.Pass(2));
    // The clock starts after connect and login, so the network figure counts only STAT, TOP and
    // RETR.
    const auto t0 = Clock::now();
    const auto count = pop.Stat().Count;
    // POP3 numbers messages from 1. The count comes from STAT, so messages already in the mailbox
    // are fetched as well.
    for (std::uint64_t i = 1; i <= count; ++i) {
      // No DELE is sent, so the messages stay on the server for the whole fetch in step 4. Headers
      // and full texts are kept in memory for steps 2 and 3.
      headers.push_back(pop.Top(i, 0));
      texts.push_back(pop.Retr(i));
    }
    network = Clock::now() - t0;
    pop.Quit();
  }

  char templ[] = "/tmp/pelmo-fetchbench-XXXXXX";
  // mkdtemp rewrites the template in place and returns it.
  const std::string home = WithTrailingSlash(::mkdtemp(templ));
  {
    TTolvar engine({home, "pelmo"});
    engine.SetTimerEnabled(false);
    // These 100 global rules and the 100 account rules below make the 200 rules in the report.
    AddRules(engine.Filters, 100, 1);
    auto& a = engine.Accounts->Add("bench");
    a.name = "Bench";
    a.email = "bob@example.net";
    a.popserver = host;
    a.popport = port;
    a.loginname = env.User(2);
    a.password = env.Pass(2);
    a.enablesend = false;
    a.rejectolddates = false;
    AddRules(*a.AccountFilters, 100, 2);

    // 2. Classification alone: the header pass and the second pass of what
    // would be quarantined.
    auto t0 = Clock::now();
    for (size_t i = 0; i < headers.size(); ++i) {
      TMailMessage h;
      // The header is parsed and saved again, so the classifier gets the stored text form rather
      // than the raw TOP reply.
      h.Parse(headers[i], true);
      const std::string headerText = h.SaveToStoredText();
      // Only a header verdict of 0 leads to the second pass, which gets the full text and its
      // size.
      if (a.ClassifyMessage(headerText, 0, false).Verdict == 0)
        a.ClassifyMessage(texts[i], static_cast<std::int64_t>(texts[i].size()), true);
    }
    classify = Clock::now() - t0;

    // 3. Disk alone: storing every message in a scratch folder.
    TTolvarMessageCollection scratch(home + "scratch/");
    t0 = Clock::now();
    for (const auto& text : texts) {
      TMailMessage m;
      m.Parse(text);
      scratch.AddMessage(m, "accepted");
    }
    disk = Clock::now() - t0;

    // 4. The whole fetch.
    engine.Log.SetOptions({.LogAccepted = false, .LogQuarantined = false});
    t0 = Clock::now();
    a.Fetch(engine.Log);
    const double total = Seconds(Clock::now() - t0);
    // The message count printed here is n, not the STAT count.
    std::printf("fetched %d messages, %.1f MB, with 200 rules\n", n, bytes / 1048576.0);
    std::printf("whole fetch:     %8.3f s  %8.0f messages/s  %6.1f MB/s\n", total, n / total,
                bytes / 1048576.0 / total);
    std::printf("network (TOP+RETR):  %8.3f s\n", Seconds(network));
    std::printf("classification:      %8.3f s\n", Seconds(classify));
    std::printf("disk (store):        %8.3f s\n", Seconds(disk));
    std::printf("inbox %d, quarantine %d, trash %d\n", a.inbox->Count(), a.quarantine->Count(), a.trash->Count());
  }
  // Only the scratch home is removed; the server mailbox keeps whatever the fetch left in it.
  RemoveTree(home);
  return 0;
}
