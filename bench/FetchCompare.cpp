// The fetch side by side with the tools it is measured against, in one run
// against the test Dovecot, every figure also as a ratio against a plain
// POP3 client timed in the same run:
//   1. the plain client: STAT, then RETR n + DELE n, each message to a file;
//   2. fetchmail handing every message to procmail, which files it into
//      three maildirs by a few recipes made from the rules;
//   3. pelmod --once on a fresh base folder: one account, the workload's 200
//      rules (45 Body) as the global filter file, the old-date and
//      illegal-address tests off so that the rules decide;
//   4. the same over a slow link: a proxy adds a one-way delay each way, for
//      a smaller mailbox, the plain client against pelmod with and without
//      pipelining.
// Each figure is the median of --runs runs (3 by default); the mailbox is
// delivered anew before every run. The mailbox is bench/FetchWorkload.h's;
// the counts pelmod filed are printed beside the ones the workload was made
// for, so a change that alters verdicts shows here too. With the defaults
// it takes about three minutes, most of it in fetchmail + procmail.
//
//   scripts/with-test-servers.sh build/bench/bin/pelmo_bench_FetchCompare [options]
//
// fetchmail and procmail come with scripts/deps.sh bench; without them that
// row is skipped with a note.

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/DelayProxy.h"
#include "bench/FetchWorkload.h"
#include "bench/PlainPop3Client.h"
#include "bench/TestServerEnv.h"
#include "classify/TolvarFilterItem.h"
#include "engine/TolvarAccount.h"
#include "platform/Files.h"
#include "platform/TextLines.h"

extern char** environ;

namespace {

using namespace pelmo;
using namespace pelmo::bench;
using TClock = std::chrono::steady_clock;

constexpr int kMailbox = 3;  // of the test server's six
constexpr int kProgramTimeoutMs = 600000;

struct TOptions {
  int Messages = 2000;
  int Runs = 3;
  int DelayedMessages = 100;
  int DelayMs = 10;
  bool Fetchmail = true;
  bool Delayed = true;
  std::uint64_t Seed = TFetchWorkload::kDefaultSeed;
  std::string Pelmod;
};

void Usage() {
  std::printf(
      "Usage: pelmo_bench_FetchCompare [--messages N] [--runs N] [--delayed-messages N]\n"
      "         [--delay-ms N] [--no-fetchmail] [--no-delayed] [--seed N] [--pelmod PATH]\n"
      "Run it under scripts/with-test-servers.sh. Defaults: 2000 messages, 3 runs per tool\n"
      "(the median counts), 100 messages over a link with 10 ms added each way, pelmod\n"
      "from the folder of this program.\n");
}

struct TCounts {
  int Inbox = 0, Quarantine = 0, Trash = 0, Rejected = 0;
  bool operator==(const TCounts&) const = default;
};

std::string CountsText(const TCounts& c) {
  return "inbox " + std::to_string(c.Inbox) + ", quarantine " + std::to_string(c.Quarantine) + ", trash " +
         std::to_string(c.Trash) + ", rejected " + std::to_string(c.Rejected);
}

struct TRun {
  double Seconds = 0;
  TCounts Counts;
  std::string Problem;  // empty when the run did what it should
};

struct TRow {
  std::string Name;
  std::string Skipped;  // why the row was not run
  std::vector<TRun> Runs;

  double Median() const {
    std::vector<double> s;
    for (const auto& r : Runs) s.push_back(r.Seconds);
    std::sort(s.begin(), s.end());
    if (s.empty()) return 0;
    return s.size() % 2 ? s[s.size() / 2] : (s[s.size() / 2 - 1] + s[s.size() / 2]) / 2;
  }
};

// The one-minute load average: other work on the machine blurs the figures.
std::string LoadAverage() {
  const auto text = ReadFileBytes("/proc/loadavg");
  return text ? text->substr(0, text->find(' ')) : "?";
}

std::string RunsText(int runs) { return runs == 1 ? "one run" : "median of " + std::to_string(runs) + " runs"; }

double SecondsSince(TClock::time_point start) { return std::chrono::duration<double>(TClock::now() - start).count(); }

std::string ExecutableFolder() {
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "./";
  std::string p(path, static_cast<std::size_t>(n));
  return p.substr(0, p.rfind('/') + 1);
}

std::optional<std::string> FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  dirs += ":/usr/sbin:/sbin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

// Runs a program to its end with its output in a file; returns its exit
// status (-1 when it could not start or was ended by a signal). One that
// runs past the time limit is killed.
int RunProgram(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv,
               const std::string& outputFile) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> envText;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string key = entry.substr(0, entry.find('='));
    const bool replaced = std::any_of(extraEnv.begin(), extraEnv.end(),
                                      [&](const std::string& x) { return x.substr(0, x.find('=')) == key; });
    if (!replaced) envText.push_back(entry);
  }
  envText.insert(envText.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return -1;

  // Wait on the process's own descriptor, so that a hung program can be
  // ended without a polling loop that would blur the time.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    if (::poll(&p, 1, kProgramTimeoutMs) == 0) {
      std::fprintf(stderr, "%s ran longer than %d s: killed\n", args[0].c_str(), kProgramTimeoutMs / 1000);
      ::kill(pid, SIGKILL);
    }
    ::close(pidfd);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string LastLines(const std::string& file, int lines) {
  const auto text = ReadFileBytes(file);
  if (!text) return "";
  std::size_t pos = text->size();
  for (int i = 0; i <= lines && pos > 0; ++i) pos = text->rfind('\n', pos - 1);
  return text->substr(pos == std::string::npos ? 0 : pos + 1);
}

int CountFiles(const std::string& folder, const std::string& pattern) {
  int n = 0;
  for (const auto& e : ListDirectory(folder))
    if (!e.isFolder && MatchFilePattern(e.name, pattern)) ++n;
  return n;
}

// RemoveTree for the tools' output. Freeing the blocks of files that reached
// the disk can take milliseconds a file (on a file system mounted with
// discard), and the waits overlap when several threads delete at once.
void RemoveOutput(const std::string& folder) {
  std::vector<std::string> files;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
    if (it->is_regular_file(error)) files.push_back(it->path().string());
  constexpr std::size_t kThreads = 8;
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kThreads; ++t)
    threads.emplace_back([&files, t] {
      for (std::size_t i = t; i < files.size(); i += kThreads) ::unlink(files[i].c_str());
    });
  for (auto& t : threads) t.join();
  RemoveTree(folder);
}

// ---------------------------------------------------------------------------
// The test server's mailbox, filled from the generated messages, which are
// written once and hard-linked in for every delivery.

class TMailbox {
 public:
  TMailbox(const TTestServerEnv& env, const TFetchWorkload& workload, int count, const std::string& corpusFolder)
      : maildir_(env.Maildir(kMailbox)), corpus_(corpusFolder) {
    ForceDirectories(corpus_);
    for (int i = 0; i < count; ++i) {
      const TBenchMessage m = workload.Message(i);
      // Scratch files: no sync. The server reads them as another user.
      std::ofstream(corpus_ + Name(i), std::ios::binary) << m.Text;
      ::chmod((corpus_ + Name(i)).c_str(), 0644);
      bytes_.push_back(m.Text.size());
      fates_.push_back(m.Fate);
    }
  }

  // Empties the mailbox, then puts the first `count` messages into new/.
  void Deliver(int count) {
    Clear();
    ++deliveries_;
    for (int i = 0; i < count; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "%ld.bench%d_%05d.fetchcompare", static_cast<long>(::time(nullptr)), deliveries_,
                    i);
      const std::string from = corpus_ + Name(i), to = maildir_ + "/new/" + name;
      if (::link(from.c_str(), to.c_str()) != 0) {
        // Another file system: a copy will do.
        std::ofstream(to, std::ios::binary) << ReadFileChecked(from);
        ::chmod(to.c_str(), 0644);
      }
    }
    // What the previous run left to write back must not be written during
    // the next one.
    ::sync();
  }

  // Messages still on the server.
  int Left() const { return CountFiles(maildir_ + "/new", "*") + CountFiles(maildir_ + "/cur", "*"); }

  std::uint64_t Bytes(int count) const {
    std::uint64_t sum = 0;
    for (int i = 0; i < count; ++i) sum += bytes_[static_cast<std::size_t>(i)];
    return sum;
  }

  // What the workload was made to give for the first `count` messages.
  TCounts Expected(int count) const {
    TCounts c;
    for (int i = 0; i < count; ++i) {
      switch (fates_[static_cast<std::size_t>(i)]) {
        case TBenchFate::Rejected:
          ++c.Rejected;
          break;
        case TBenchFate::Inbox:
          ++c.Inbox;
          break;
        case TBenchFate::Quarantine:
          ++c.Quarantine;
          break;
        case TBenchFate::Trash:
          ++c.Trash;
          break;
      }
    }
    return c;
  }

 private:
  static std::string Name(int i) { return std::to_string(i); }

  void Clear() {
    for (const char* sub : {"/new/", "/cur/"})
      for (const auto& e : ListDirectory(maildir_ + sub))
        if (!e.isFolder) DeleteFileIfExists(maildir_ + sub + e.name);
  }

  std::string maildir_;
  std::string corpus_;
  std::vector<std::uint64_t> bytes_;
  std::vector<TBenchFate> fates_;
  int deliveries_ = 0;
};

// ---------------------------------------------------------------------------
// The tools.

struct TServer {
  std::string Host;
  std::uint16_t Port = 0;
  std::string User, Password;
};

TRun RunPlainClient(const TServer& server, const std::string& work) {
  const std::string out = work + "plain/";
  RemoveTree(out);
  ForceDirectories(out);
  TRun run;
  const auto start = TClock::now();
  try {
    PlainFetch(server.Host, server.Port, server.User, server.Password, out);
  } catch (const std::exception& e) {
    run.Problem = e.what();
  }
  run.Seconds = SecondsSince(start);
  RemoveOutput(out);
  return run;
}

// Regular-expression text for procmail's egrep-like patterns.
std::string RegexQuote(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::strchr(".[]()*+?|^$\\{}", c)) out += '\\';
    out += c;
  }
  return out;
}

// Recipes that mirror some of the rules, in the order the rules decide:
// accepts before rejects, the header before the body.
std::string ProcmailRecipes(const std::vector<TBenchRule>& rules, const std::string& maildir) {
  const auto pick = [&](TFilterAction action, TFilterSection section, std::size_t most) {
    std::string alternatives;
    std::size_t n = 0;
    for (const auto& r : rules) {
      if (r.Action != action || r.Section != section || n == most) continue;
      // An address pattern "45.134.*" becomes the prefix "45\.134\.".
      const std::string text = section == TFilterSection::ReceivedIp ? r.Text.substr(0, r.Text.find('*')) : r.Text;
      alternatives += std::string(n ? "|" : "") + RegexQuote(text);
      ++n;
    }
    return "(" + alternatives + ")";
  };
  using A = TFilterAction;
  using S = TFilterSection;
  std::string rc = "SHELL=/bin/sh\nMAILDIR=" + maildir + "\nVERBOSE=off\n\n";
  rc += "# People and lists we know.\n:0\n* ^From:.*" + pick(A::Accept, S::From, 12) + "\ninbox/\n\n";
  rc += ":0\n* ^Subject:.*" + pick(A::Accept, S::Subject, 6) + "\ninbox/\n\n";
  rc += ":0\n* ^(To|Cc):.*" + pick(A::Accept, S::To, 3) + "\ninbox/\n\n";
  rc += "# Known spam senders, subjects, relays and marks.\n:0\n* ^From:.*" + pick(A::Reject, S::From, 20) +
        "\ntrash/\n\n";
  rc += ":0\n* ^Subject:.*" + pick(A::Reject, S::Subject, 12) + "\ntrash/\n\n";
  rc += ":0\n* ^Received:.*\\[" + pick(A::Reject, S::ReceivedIp, 8) + "\ntrash/\n\n";
  rc += ":0\n* ^" + pick(A::Reject, S::HeaderPresent, 4) + "\ntrash/\n\n";
  rc += "# The body.\n:0 B\n* " + pick(A::Accept, S::Body, 5) + "\ninbox/\n\n";
  rc += ":0 B\n* " + pick(A::Reject, S::Body, 12) + "\ntrash/\n\n";
  rc += "# What nothing decided.\n:0\nquarantine/\n";
  return rc;
}

TRun RunFetchmail(const TServer& server, const std::vector<TBenchRule>& rules, const std::string& fetchmail,
                  const std::string& procmail, const std::string& work) {
  const std::string home = work + "fetchmail/";
  RemoveTree(home);
  const std::string maildirs = home + "mail";
  for (const char* folder : {"inbox", "quarantine", "trash"})
    for (const char* sub : {"/new", "/cur", "/tmp"}) ForceDirectories(maildirs + "/" + folder + sub);
  WriteFileAtomic(home + "procmailrc", ProcmailRecipes(rules, maildirs));
  const passwd* me = ::getpwuid(::getuid());
  const std::string localUser = me ? me->pw_name : "root";
  std::string rc = "set no bouncemail\n";
  rc += "poll " + server.Host + " protocol pop3 port " + std::to_string(server.Port) + " auth password\n";
  rc += "  user \"" + server.User + "\" password \"" + server.Password + "\" is \"" + localUser + "\" here\n";
  rc += "  mda \"" + procmail + " -m " + home + "procmailrc\"\n";
  rc += "  sslproto '' no sslcertck\n  fetchall nokeep\n";
  WriteFileAtomic(home + "fetchmailrc", rc);
  ::chmod((home + "fetchmailrc").c_str(), 0600);

  TRun run;
  const auto start = TClock::now();
  const int status = RunProgram({fetchmail, "-f", home + "fetchmailrc", "--nosyslog"},
                                {"HOME=" + home, "FETCHMAILHOME=" + home}, home + "output.txt");
  run.Seconds = SecondsSince(start);
  if (status != 0) run.Problem = "fetchmail exit " + std::to_string(status) + ": " + LastLines(home + "output.txt", 3);
  run.Counts.Inbox = CountFiles(maildirs + "/inbox/new", "*");
  run.Counts.Quarantine = CountFiles(maildirs + "/quarantine/new", "*");
  run.Counts.Trash = CountFiles(maildirs + "/trash/new", "*");
  RemoveOutput(home);
  return run;
}

// A fresh base folder for pelmod: one account on the server, the rules as
// the global filter file, nothing else.
void WritePelmodHome(const std::string& home, const TServer& server, const std::vector<TBenchRule>& rules,
                     bool pipelining) {
  RemoveTree(home);
  ForceDirectories(home + "accounts/bench");
  std::vector<std::string> ini = {"[options]", "timerenabled=0", "server=0"};
  if (!pipelining) ini.push_back("pipelining=0");
  WriteFileAtomic(home + "pelmo.ini", JoinLines(ini));
  std::vector<std::string> filters;
  for (const auto& r : rules) filters.push_back(BenchFilterItem(r).FormatLine());
  WriteFileAtomic(home + "pelmo.fil", JoinLines(filters));
  const std::vector<std::string> account = {"[options]",
                                            "name=Bench",
                                            "email=" + std::string(TFetchWorkload::kAccountAddress),
                                            "popserver=" + server.Host,
                                            "popport=" + std::to_string(server.Port),
                                            "loginname=" + server.User,
                                            "password=" + ScramblePassword(server.Password),
                                            "enablefetch=1",
                                            "enablefilters=1",
                                            "enablesend=0",
                                            "nodelete=0",
                                            "nodownload=0",
                                            "rejectkb=0",
                                            "rejectownemail=0",
                                            "rejectinvalidrecipient=0",
                                            "rejectolddates=0",
                                            "rejectillegalips=0"};
  WriteFileAtomic(home + "accounts/bench/options.ini", JoinLines(account));
}

TRun RunPelmod(const TServer& server, const std::vector<TBenchRule>& rules, const std::string& pelmod,
               const std::string& work, int delivered, bool pipelining) {
  const std::string home = work + "pelmod/";
  WritePelmodHome(home, server, rules, pipelining);
  TRun run;
  const auto start = TClock::now();
  const int status = RunProgram({pelmod, "--home", home, "--once"}, {}, work + "pelmod-output.txt");
  run.Seconds = SecondsSince(start);
  if (status != 0)
    run.Problem = "pelmod exit " + std::to_string(status) + ": " + LastLines(work + "pelmod-output.txt", 3);
  const std::string account = home + "accounts/bench/";
  run.Counts.Inbox = CountFiles(account + "inbox", "*.msg");
  run.Counts.Quarantine = CountFiles(account + "quarantine", "*.msg");
  run.Counts.Trash = CountFiles(account + "trash", "*.msg");
  run.Counts.Rejected = delivered - run.Counts.Inbox - run.Counts.Quarantine - run.Counts.Trash;
  RemoveOutput(home);
  return run;
}

// ---------------------------------------------------------------------------
// The table.

void PrintRows(const std::vector<TRow>& rows, int messages, std::uint64_t bytes) {
  const double reference = rows.front().Median();
  std::printf("%-46s %9s %8s %7s %12s   %s\n", "", "time", "msg/s", "MB/s", "x reference", "runs (s)");
  for (const auto& row : rows) {
    if (!row.Skipped.empty()) {
      std::printf("%-46s skipped: %s\n", row.Name.c_str(), row.Skipped.c_str());
      continue;
    }
    const double t = row.Median();
    std::string runs;
    for (const auto& r : row.Runs) {
      char one[32];
      std::snprintf(one, sizeof one, "%s%.2f", runs.empty() ? "" : " ", r.Seconds);
      runs += one;
    }
    char ratio[32];
    if (&row == &rows.front())
      std::snprintf(ratio, sizeof ratio, "reference");
    else
      std::snprintf(ratio, sizeof ratio, "%.2f", t / reference);
    std::printf("%-46s %7.2f s %8.0f %7.1f %12s   %s\n", row.Name.c_str(), t, messages / t, bytes / 1e6 / t, ratio,
                runs.c_str());
    for (const auto& r : row.Runs)
      if (!r.Problem.empty()) std::printf("    ! %s\n", r.Problem.c_str());
  }
}

// The counts a tool filed, once per distinct outcome of its runs.
void PrintCounts(const char* what, const TRow& row, const std::optional<TCounts>& expected) {
  std::vector<TCounts> seen;
  for (const auto& r : row.Runs)
    if (std::find(seen.begin(), seen.end(), r.Counts) == seen.end()) seen.push_back(r.Counts);
  for (const auto& c : seen) {
    std::printf("  %s: %s", what, CountsText(c).c_str());
    if (expected) std::printf("%s", c == *expected ? "  (as the workload was made)" : "  (DIFFERS from the workload)");
    std::printf("\n");
  }
}

bool ParseOptions(int argc, char** argv, TOptions& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto number = [&](auto& field) {
      if (i + 1 >= argc) return false;
      field = static_cast<std::remove_reference_t<decltype(field)>>(std::strtoull(argv[++i], nullptr, 10));
      return true;
    };
    bool ok = true;
    if (a == "--messages")
      ok = number(o.Messages);
    else if (a == "--runs")
      ok = number(o.Runs);
    else if (a == "--delayed-messages")
      ok = number(o.DelayedMessages);
    else if (a == "--delay-ms")
      ok = number(o.DelayMs);
    else if (a == "--seed")
      ok = number(o.Seed);
    else if (a == "--no-fetchmail")
      o.Fetchmail = false;
    else if (a == "--no-delayed")
      o.Delayed = false;
    else if (a == "--pelmod" && i + 1 < argc)
      o.Pelmod = argv[++i];
    else
      ok = false;
    if (!ok) return false;
  }
  return o.Messages > 0 && o.Runs > 0 && o.DelayedMessages > 0 && o.DelayMs >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  TOptions options;
  if (!ParseOptions(argc, argv, options)) {
    Usage();
    return 2;
  }
  const auto env = TTestServerEnv::Load();
  if (env.Empty()) {
    std::fprintf(stderr, "Run under scripts/with-test-servers.sh (no PELMO_DOVECOT_ENV).\n");
    return 1;
  }
  if (options.Pelmod.empty()) options.Pelmod = ExecutableFolder() + "pelmod";
  if (::access(options.Pelmod.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "No pelmod at %s (build the pelmod target, or give --pelmod PATH).\n", options.Pelmod.c_str());
    return 1;
  }
  const auto fetchmail = FindProgram("fetchmail");
  const auto procmail = FindProgram("procmail");

  char workTemplate[] = "/tmp/pelmo-fetchcompare-XXXXXX";
  if (!::mkdtemp(workTemplate)) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string work = WithTrailingSlash(workTemplate);
  int status = 0;
  try {
    const TServer dovecot{env.Host(), env.Port(), env.User(kMailbox), env.Pass(kMailbox)};
    const TFetchWorkload workload(options.Seed);
    const auto& rules = workload.Rules();
    const int bodyRules = static_cast<int>(std::count_if(
        rules.begin(), rules.end(), [](const TBenchRule& r) { return r.Section == TFilterSection::Body; }));
    const int mailboxSize = std::max(options.Messages, options.Delayed ? options.DelayedMessages : 0);
    const auto start = TClock::now();
    TMailbox mailbox(env, workload, mailboxSize, work + "corpus/");
    std::printf("Load average at the start: %s (other work on the machine blurs the figures)\n", LoadAverage().c_str());
    std::printf("Generated %d messages (%.1f MB) in %.1f s; %zu rules (%d Body); Dovecot on %s:%u\n", mailboxSize,
                mailbox.Bytes(mailboxSize) / 1e6, SecondsSince(start), rules.size(), bodyRules, dovecot.Host.c_str(),
                dovecot.Port);

    // A first small fetch, not timed: Dovecot's login and mail processes
    // start, and the corpus is read once.
    mailbox.Deliver(std::min(options.Messages, 20));
    RunPlainClient(dovecot, work);

    // 1-3: the whole mailbox.
    std::vector<TRow> rows = {{"plain POP3 client (RETR+DELE, file each)", "", {}},
                              {"fetchmail + procmail, three maildirs", "", {}},
                              {"pelmod --once, " + std::to_string(rules.size()) + " rules", "", {}}};
    if (!options.Fetchmail)
      rows[1].Skipped = "--no-fetchmail";
    else if (!fetchmail || !procmail)
      rows[1].Skipped = std::string(!fetchmail && !procmail ? "fetchmail and procmail are"
                                    : !fetchmail            ? "fetchmail is"
                                                            : "procmail is") +
                        " not installed: scripts/deps.sh bench (as root) installs them";
    const auto checkEmptied = [&](TRun& run) {
      if (const int left = mailbox.Left(); left > 0 && run.Problem.empty())
        run.Problem = std::to_string(left) + " messages left on the server";
    };
    std::printf("\n%d messages, %.1f MB, %s, the mailbox delivered anew before each:\n", options.Messages,
                mailbox.Bytes(options.Messages) / 1e6, RunsText(options.Runs).c_str());
    std::fflush(stdout);
    for (int run = 0; run < options.Runs; ++run) {
      mailbox.Deliver(options.Messages);
      rows[0].Runs.push_back(RunPlainClient(dovecot, work));
      checkEmptied(rows[0].Runs.back());
      if (rows[1].Skipped.empty()) {
        mailbox.Deliver(options.Messages);
        rows[1].Runs.push_back(RunFetchmail(dovecot, rules, *fetchmail, *procmail, work));
        checkEmptied(rows[1].Runs.back());
      }
      mailbox.Deliver(options.Messages);
      rows[2].Runs.push_back(RunPelmod(dovecot, rules, options.Pelmod, work, options.Messages, true));
      checkEmptied(rows[2].Runs.back());
    }
    PrintRows(rows, options.Messages, mailbox.Bytes(options.Messages));
    if (rows[1].Skipped.empty()) {
      const TCounts& c = rows[1].Runs.back().Counts;
      std::printf("  fetchmail + procmail filed: inbox %d, quarantine %d, trash %d (recipes for some of the rules)\n",
                  c.Inbox, c.Quarantine, c.Trash);
    }
    PrintCounts("pelmod filed", rows[2], mailbox.Expected(options.Messages));
    const double plain = rows[0].Median(), pelmod = rows[2].Median();
    if (rows[1].Skipped.empty())
      std::printf("pelmod against fetchmail + procmail: %.2fx as fast (goal: at least 5x)\n",
                  rows[1].Median() / pelmod);
    std::printf("pelmod against the plain client: %.2fx its time (goal: at most 1.0x)\n", pelmod / plain);

    // 4: a slow link.
    if (options.Delayed) {
      TDelayProxy proxy(dovecot.Host, dovecot.Port, std::chrono::milliseconds(options.DelayMs));
      TServer slow = dovecot;
      slow.Host = "127.0.0.1";
      slow.Port = proxy.Port();
      std::vector<TRow> delayed = {{"plain POP3 client, lock-step", "", {}},
                                   {"pelmod --once", "", {}},
                                   {"pelmod --once, lock-step (pipelining=0)", "", {}}};
      std::printf("\n%d messages through a link adding %d ms each way (a %d ms round trip), %s:\n",
                  options.DelayedMessages, options.DelayMs, 2 * options.DelayMs, RunsText(options.Runs).c_str());
      std::fflush(stdout);
      for (int run = 0; run < options.Runs; ++run) {
        mailbox.Deliver(options.DelayedMessages);
        delayed[0].Runs.push_back(RunPlainClient(slow, work));
        checkEmptied(delayed[0].Runs.back());
        mailbox.Deliver(options.DelayedMessages);
        delayed[1].Runs.push_back(RunPelmod(slow, rules, options.Pelmod, work, options.DelayedMessages, true));
        checkEmptied(delayed[1].Runs.back());
        mailbox.Deliver(options.DelayedMessages);
        delayed[2].Runs.push_back(RunPelmod(slow, rules, options.Pelmod, work, options.DelayedMessages, false));
        checkEmptied(delayed[2].Runs.back());
      }
      proxy.Stop();
      PrintRows(delayed, options.DelayedMessages, mailbox.Bytes(options.DelayedMessages));
      PrintCounts("pelmod filed", delayed[1], mailbox.Expected(options.DelayedMessages));
      PrintCounts("pelmod lock-step filed", delayed[2], mailbox.Expected(options.DelayedMessages));
    }
    std::printf("\n%.0f s in all; load average at the end: %s\n", SecondsSince(start), LoadAverage().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pelmo_bench_FetchCompare: %s\n", e.what());
    status = 1;
  }
  RemoveOutput(work);
  return status;
}
