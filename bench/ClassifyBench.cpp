// Figures for the classification of a fetch: 200 rules of every section in
// an account list and the global list, few of them matching, over 3,000
// generated messages of mixed sizes (plain and HTML bodies, attachments,
// Received chains of one to six hops, some folded). The header pass
// classifies the header block as the server's TOP gives it; the full pass
// classifies the whole text, as re-filtering does. Every built-in test that
// needs no network is on, so an undecided message walks all rules.
//
// The fetch comparison's workload (bench/FetchWorkload.h: 200 rules, 45 of
// them Body rules, messages of about 44 KB) gives whole-message rows with
// all 200 rules and with a single Body rule (compiling must not cost a
// small list). Every row comes twice in one run: the rule-by-rule reference
// and the one-pass matching of the compiled lists.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "bench/FetchWorkload.h"
#include "classify/Classifier.h"
#include "classify/TolvarFilters.h"
#include "platform/DateTime.h"
#include "platform/Files.h"

namespace pelmo {
namespace {

// Each iteration classifies every generated message once; this count is also the divisor for the
// msgs/s rate and the decided% figure.
constexpr int kMessages = 3000;
// Split evenly by index parity: odd indices go to the global list, even ones to the account list.
constexpr int kRules = 200;

// header is always a prefix of full, so the header pass sees the same message cut after its empty
// line.
struct Sample {
  std::string full;
  std::string header;  // up to and including the empty line
};

// Octets run from 1 to 254, so an address never has a 0 or 255 part.
std::string Ip(std::mt19937& rng) {
  std::uniform_int_distribution<int> octet(1, 254);
  return std::to_string(octet(rng)) + "." + std::to_string(octet(rng)) + "." + std::to_string(octet(rng)) + "." +
         std::to_string(octet(rng));
}

// Appends random words until at least `bytes` are written, so the text can overrun by one word and
// a line break, plus the closing CR LF. In HTML mode the opening and closing tags come from
// independent draws.
std::string Words(std::mt19937& rng, size_t bytes, bool html) {
  static const char* const kWords[] = {"meeting", "report",  "quarterly", "figures", "attached", "please",
                                       "review",  "thanks",  "regards",   "project", "deadline", "update",
                                       "the",     "and",     "of",        "to",      "schedule", "budget"};
  std::uniform_int_distribution<size_t> pick(0, std::size(kWords) - 1);
  std::string out;
  size_t lineStart = 0;
  while (out.size() < bytes) {
    if (html && pick(rng) == 0) out += "<b>";
    out += kWords[pick(rng)];
    if (html && pick(rng) == 1) out += "</b>";
    // A line breaks once it passes 70 bytes: a line at 68 bytes plus "quarterly" reaches 77, so
    // the break follows that word. In HTML, 3 of the 18 draws add <br> before the break.
    if (out.size() - lineStart > 70) {
      out += html && pick(rng) < 3 ? "<br>\r\n" : "\r\n";
      lineStart = out.size();
    } else {
      out += ' ';
    }
  }
  return out + "\r\n";
}

// The index fixes the deterministic parts: 1 + n % 6 gives one to six Received hops, n % 211 picks
// the sender and n % 37 the relay domain. The rng decides the rest.
Sample MakeMessage(std::mt19937& rng, int n) {
  std::uniform_int_distribution<int> pct(0, 99);
  std::string h;
  const int hops = 1 + n % 6;
  for (int i = 0; i < hops; ++i) {
    const std::string host = "relay" + std::to_string(i) + ".example" + std::to_string(n % 37) + ".net";
    // 30% of hops use the "(helo)" form, where the IP follows the id rather than the host name.
    if (pct(rng) < 30)
      h += "Received: from " + host + " (helo)\r\n\tby mx.example.com with ESMTP id " + std::to_string(n) + " [" +
           Ip(rng) + "];\r\n\tSat, 05 Dec 2026 14:03:09 +0100\r\n";
    else
      h += "Received: from " + host + " (" + host + " [" + Ip(rng) + "])\r\n\tby mx.example.com with ESMTP id " +
           std::to_string(n) + ";\r\n\tSat, 05 Dec 2026 14:03:09 +0100\r\n";
  }
  if (pct(rng) < 50) h += "Received-SPF: pass (example.com: domain of sender) client-ip=" + Ip(rng) + ";\r\n";
  const int who = n % 211;
  h += "From: \"Sender " + std::to_string(who) + "\" <sender" + std::to_string(who) + "@example" +
       std::to_string(who % 17) + ".org>\r\n";
  // 15% address the account only through Cc, behind a folded two-address To.
  if (pct(rng) < 85)
    h += "To: Me <me@example.com>\r\n";
  else
    h += "To: team@example.com,\r\n\tother@example.com\r\nCc: me@example.com\r\n";
  if (pct(rng) < 20) h += "Reply-To: lists" + std::to_string(who) + "@example.net\r\n";
  // About 5% are newsletters: their subject and List-Id line are what the fixture's newsletter and
  // List-Id rules (built for i < 20) look for.
  const bool newsletter = pct(rng) < 5;
  h += "Subject: " + std::string(newsletter ? "Newsletter " : "Re: project update ") + std::to_string(n) + "\r\n";
  // The date lies n % 900 before now, so dates stay recent while RejectOldDates is on.
  h += "Date: " + FormatMessageDate(Now() - n % 900) + " +0000\r\n";
  h += "Message-ID: <" + std::to_string(n) + "." + std::to_string(rng()) + "@example.org>\r\n";
  if (pct(rng) < 30) h += "X-Mailer: Mailer " + std::to_string(n % 9) + ".0\r\n";
  if (newsletter) h += "List-Id: <news.example.org>\r\n";
  h += "MIME-Version: 1.0\r\n";

  // One draw picks the layout: 0–54 plain text (55%), 55–79 HTML (25%), 80–99 multipart with an
  // attachment (20%).
  const int kind = pct(rng);
  std::uniform_int_distribution<size_t> size(400, 12000);
  size_t bodyBytes = size(rng);
  // 3% get a 200,000-byte body, still well under the 5 MiB size limit set below.
  if (pct(rng) < 3) bodyBytes = 200000;
  std::string body;
  if (kind < 55) {
    h += "Content-Type: text/plain; charset=us-ascii\r\n";
    body = Words(rng, bodyBytes, false);
  } else if (kind < 80) {
    h += "Content-Type: text/html; charset=us-ascii\r\n";
    body = "<html><body><p class=\"x\">\r\n" + Words(rng, bodyBytes, true) + "</p></body></html>\r\n";
  } else {
    static const char* const kNames[] = {"report.pdf", "figures.xlsx", "photo.jpg", "setup.exe"};
    // One attachment in ten is setup.exe, which the "*.exe" Attachment rules match; the others are
    // chosen by n % 3.
    const char* name = kNames[pct(rng) < 10 ? 3 : n % 3];
    h += "Content-Type: multipart/mixed; boundary=\"b" + std::to_string(n) + "\"\r\n";
    body = "--b" + std::to_string(n) + "\r\nContent-Type: text/plain\r\n\r\n" + Words(rng, bodyBytes / 4, false) +
           "--b" + std::to_string(n) + "\r\nContent-Type: application/octet-stream\r\n"
           "Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment;\r\n\tfilename=\"" + name +
           "\"\r\n\r\n";
    while (body.size() < bodyBytes) body += "TVqQAAMAAAAEAAAA//8AALgAAAAAAAAAQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\r\n";
    body += "--b" + std::to_string(n) + "--\r\n";
  }
  // About 4% carry the line that the "viagra" Body rules match.
  if (pct(rng) < 4) body += "Get cheap viagra now, unsubscribe-here\r\n";
  h += "\r\n";
  // The header ends with its empty line, and full is exactly header followed by body.
  return {h + body, h};
}

struct Fixture {
  std::string folder = TempFolder();
  TTolvarFilters local{folder + "pelmo-bench-none/filters", false};
  TTolvarFilters global{folder + "pelmo-bench-none/global.fil", true};
  TClassifyAccount account;
  std::vector<Sample> messages;
  std::int64_t headerBytes = 0, fullBytes = 0;

  Fixture() {
    std::mt19937 rng(20260105);
    for (int i = 0; i < kRules; ++i) {
      TTolvarFilterItem r;
      // Sections cycle through values 1 to 11. Every fifth rule accepts and every thirteenth is
      // inactive: rule 0 is section 1, Accept, inactive.
      r.Section = static_cast<TFilterSection>(1 + i % 11);
      r.Action = i % 5 == 0 ? TFilterAction::Accept : TFilterAction::Reject;
      r.Active = i % 13 != 0;
      const std::string k = std::to_string(i);
      switch (r.Section) {
        case TFilterSection::From: r.SearchText = "spammer" + k + "@bulk.example"; break;
        case TFilterSection::To: r.SearchText = "undisclosed-" + k; break;
        case TFilterSection::Subject: r.SearchText = i < 20 ? "newsletter" : "free offer " + k; break;
        case TFilterSection::Received: r.SearchText = "relay.bulk" + k + ".example"; break;
        case TFilterSection::ReplyTo: r.SearchText = "bounce" + k + "@bulk.example"; break;
        case TFilterSection::HeaderPresent: r.SearchText = i < 20 ? "List-Id:" : "X-Campaign-" + k + ":"; break;
        case TFilterSection::Body: r.SearchText = i < 100 ? "viagra" : "unsubscribe-token-" + k; break;
        case TFilterSection::Attachment: r.SearchText = i < 100 ? "*.exe" : "*.scr" + k; break;
        case TFilterSection::CC: r.SearchText = "partner" + k + "@example.net"; break;
        case TFilterSection::AnyHeader: r.SearchText = "campaign-id-" + k; break;
        // The section left over gets IP wildcard patterns.
        default: r.SearchText = "203.0." + std::to_string(i % 250) + ".*"; break;
      }
      r.Description = "rule " + k;
      (i % 2 ? global : local).Append(r);
    }
    // A rule that is never applied: its action is None.
    TTolvarFilterItem none;
    // Only Active is set here; every other field keeps its default.
    none.Active = true;
    local.Append(none);

    // Every Reject option is switched on, so undecided messages run every built-in test that needs
    // no network.
    account.Name = "Bench";
    account.Email = "me@example.com";
    account.RejectOwnEmail = true;
    account.RejectInvalidRecipient = true;
    // 5 * 1024 * 1024 = 5,242,880 bytes.
    account.RejectSizeLimit = 5 * 1024 * 1024;
    account.RejectOldDates = true;
    account.RejectIllegalIps = true;
    account.MailbotNames = {"help", "info"};
    account.AccountFilters = &local;
    account.GlobalFilters = &global;

    // The fixed seed, drawn only for messages, makes every run build the same 3,000 messages.
    for (int n = 0; n < kMessages; ++n) {
      messages.push_back(MakeMessage(rng, n));
      headerBytes += static_cast<std::int64_t>(messages.back().header.size());
      fullBytes += static_cast<std::int64_t>(messages.back().full.size());
    }
  }
};

// The function-local static is built on first use, before any timed loop starts. Both passes and
// both classifiers then share one set of rules and messages.
Fixture& Shared() {
  static Fixture f;
  return f;
}

// The counters are per run: items and bytes scale with the iterations, while decided% reflects
// only the last iteration.
void Report(benchmark::State& state, std::int64_t bytes, int decided) {
  state.SetItemsProcessed(state.iterations() * kMessages);
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kMessages,
                                                benchmark::Counter::kIsRate);
  const double megabytes = static_cast<double>(bytes) / 1e6;
  state.counters["MB/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * megabytes, benchmark::Counter::kIsRate);
  state.counters["decided%"] = 100.0 * decided / kMessages;
}

using TClassifier = TVerdict (*)(const TClassifyAccount&, std::string_view, std::int64_t, bool);

// Classifies only the header block but passes the full message size, as a server's TOP and size
// report would.
void BM_ClassifyHeaderPass(benchmark::State& state, TClassifier classify) {
  Fixture& f = Shared();
  int decided = 0;
  for (auto _ : state) {
    // Reset each iteration, so Report sees one pass's count rather than a running total.
    decided = 0;
    for (const auto& m : f.messages) {
      const TVerdict v = classify(f.account, m.header, static_cast<std::int64_t>(m.full.size()), false);
      decided += v.Verdict != 0;
      benchmark::DoNotOptimize(v);
    }
  }
  Report(state, f.headerBytes, decided);
}
// Each pass is registered twice, once with the rule-by-rule reference and once with the compiled
// matching, over the same data.
BENCHMARK_CAPTURE(BM_ClassifyHeaderPass, reference, ClassifyMessageReference)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ClassifyHeaderPass, compiled, ClassifyMessage)->Unit(benchmark::kMillisecond);

// Same as the header pass, but the whole text is classified, as re-filtering does.
void BM_ClassifyFullPass(benchmark::State& state, TClassifier classify) {
  Fixture& f = Shared();
  int decided = 0;
  for (auto _ : state) {
    decided = 0;
    for (const auto& m : f.messages) {
      const TVerdict v = classify(f.account, m.full, static_cast<std::int64_t>(m.full.size()), false);
      decided += v.Verdict != 0;
      benchmark::DoNotOptimize(v);
    }
  }
  Report(state, f.fullBytes, decided);
}
BENCHMARK_CAPTURE(BM_ClassifyFullPass, reference, ClassifyMessageReference)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ClassifyFullPass, compiled, ClassifyMessage)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// The fetch comparison's workload, whole messages as the server sends them
// (CR LF), the built-in tests off so that the rules decide.

constexpr int kWorkloadMessages = 1000;

// Account filters stay empty. "all" takes every workload rule through the global list; "one" takes
// only the first Body rule.
struct WorkloadFixture {
  std::string folder = TempFolder();
  TTolvarFilters none{folder + "pelmo-bench-none/filters", false};
  TTolvarFilters rules{folder + "pelmo-bench-none/global.fil", true};
  TTolvarFilters oneRule{folder + "pelmo-bench-none/one.fil", true};
  TClassifyAccount all, one;
  std::vector<std::string> messages;
  std::int64_t bytes = 0;

  WorkloadFixture() {
    const bench::TFetchWorkload workload;
    for (const auto& r : workload.Rules()) {
      const TTolvarFilterItem item = bench::BenchFilterItem(r);
      rules.Append(item);
      // oneRule takes only the first Body rule it meets; later Body rules go to the full list
      // alone.
      if (oneRule.Count() == 0 && r.Section == TFilterSection::Body) oneRule.Append(item);
    }
    // Only the name, the address and the empty account list are set on both accounts.
    for (auto* account : {&all, &one}) {
      account->Name = "Bench";
      account->Email = bench::TFetchWorkload::kAccountAddress;
      account->AccountFilters = &none;
    }
    all.GlobalFilters = &rules;
    one.GlobalFilters = &oneRule;
    for (int i = 0; i < kWorkloadMessages; ++i) {
      // Converts LF endings to CR LF. The reserve allows one extra byte per 32: a 44,000-byte text
      // reserves 45,375, and a text with more lines simply grows.
      const std::string lf = workload.Message(i).Text;
      std::string crlf;
      crlf.reserve(lf.size() + lf.size() / 32);
      for (const char c : lf) {
        if (c == '\n') crlf += '\r';
        crlf += c;
      }
      bytes += static_cast<std::int64_t>(crlf.size());
      messages.push_back(std::move(crlf));
    }
  }
};

WorkloadFixture& SharedWorkload() {
  static WorkloadFixture f;
  return f;
}

// oneRule selects the single-rule account, which shows what compiling costs a small list.
void BM_ClassifyWorkload(benchmark::State& state, bool oneRule, TClassifier classify) {
  WorkloadFixture& f = SharedWorkload();
  const TClassifyAccount& account = oneRule ? f.one : f.all;
  int decided = 0;
  for (auto _ : state) {
    decided = 0;
    for (const auto& m : f.messages) {
      const TVerdict v = classify(account, m, static_cast<std::int64_t>(m.size()), false);
      decided += v.Verdict != 0;
      benchmark::DoNotOptimize(v);
    }
  }
  // Same figures as Report, with the workload's message count and bytes and without the msgs/s
  // counter.
  state.SetItemsProcessed(state.iterations() * kWorkloadMessages);
  state.SetBytesProcessed(state.iterations() * f.bytes);
  const double megabytes = static_cast<double>(f.bytes) / 1e6;
  state.counters["MB/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * megabytes, benchmark::Counter::kIsRate);
  state.counters["decided%"] = 100.0 * decided / kWorkloadMessages;
}
// Four rows: the full rule list and the single Body rule, each with the reference and the compiled
// classifier.
BENCHMARK_CAPTURE(BM_ClassifyWorkload, rules200_reference, false, ClassifyMessageReference)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ClassifyWorkload, rules200_compiled, false, ClassifyMessage)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ClassifyWorkload, rule1_reference, true, ClassifyMessageReference)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ClassifyWorkload, rule1_compiled, true, ClassifyMessage)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pelmo
