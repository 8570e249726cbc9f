// Twenty sessions at once over two accounts, while the fetch side keeps
// adding to one of the inboxes: every retrieval is byte-exact, every
// session's deletions are carried out, and nothing else is lost.

#include <gtest/gtest.h>

#include <latch>
#include <map>
#include <thread>

#include "protocol/MailMessage.h"
#include "store/PopServerFixture.h"

namespace pelmo {
namespace {

using test::ReadAll;
using test::StoredMessage;
using test::TRawClient;

constexpr int kSessions = 20;
constexpr int kShares = kSessions / 2;  // each account's sessions split its messages
constexpr int kOriginal = 40;           // messages per inbox at the start
constexpr int kAdded = 30;              // added to the first inbox meanwhile

std::string SubjectOf(const std::string& message) {
  const std::size_t at = message.find("Subject: ");
  if (at == std::string::npos) return "";
  const std::size_t end = message.find("\r\n", at);
  return message.substr(at + 9, end - at - 9);
}

class PopServerConcurrencyTest : public test::PopServerFixture {};

TEST_F(PopServerConcurrencyTest, ConcurrentSessionsWhileTheInboxGrows) {
  // subject -> the exact bytes a retrieval must give
  std::map<std::string, std::string> known;
  std::vector<std::string> files[2];
  for (int a = 0; a < 2; ++a) {
    for (int i = 0; i < kOriginal; ++i) {
      const std::string subject = "orig-" + std::to_string(a) + "-" + std::to_string(i);
      files[a].push_back(StoredMessage(subject, {"body of " + subject, ".dot line", std::string(i * 37, 'x')}));
      known[subject] = files[a].back();
    }
  }
  auto& first = host.AddAccount(dir.Path(), "anna", "pa", files[0]);
  auto& second = host.AddAccount(dir.Path(), "ben", "pb", files[1]);
  std::vector<std::string> addedText;
  for (int j = 0; j < kAdded; ++j) {
    const std::string subject = "new-" + std::to_string(j);
    addedText.push_back("From: f@example.org\r\nSubject: " + subject + "\r\n\r\n.starts with a dot\r\nnew\r\n");
    TMailMessage stored;
    stored.Parse(addedText.back());
    known[subject] = stored.SaveToStoredText();
  }

  std::latch start(kSessions + 2);  // the sessions, the adder and this thread
  std::thread adder([&] {
    start.arrive_and_wait();
    for (const auto& text : addedText) {
      TMailMessage message;
      message.Parse(text);
      first.AddMessage(message, "");
      std::this_thread::yield();
    }
  });

  std::vector<std::thread> sessions;
  for (int s = 0; s < kSessions; ++s) {
    sessions.emplace_back([&, s] {
      const int account = s % 2;
      const int share = s / 2;
      start.arrive_and_wait();
      try {
        TRawClient client(port);
        EXPECT_EQ(client.Line(), "+OK Pelmo");
        client.Login(account ? "ben" : "anna", account ? "pb" : "pa");
        const std::string stat = client.Command("STAT");
        const int count = std::stoi(stat.substr(4));
        EXPECT_EQ(client.Command("LIST").substr(0, 4 + std::to_string(count).size() + 1), "+OK " + std::to_string(count) + " ");
        const std::string listing = client.MultiLine();
        std::vector<std::size_t> sizes;
        for (std::size_t at = 0; at < listing.size() && listing[at] != '.';) {
          const std::size_t end = listing.find("\r\n", at);
          sizes.push_back(std::stoul(listing.substr(listing.find(' ', at) + 1, end)));
          at = end + 2;
        }
        ASSERT_EQ(sizes.size(), static_cast<std::size_t>(count));
        for (int n = 1; n <= count; ++n) {
          const std::string reply = client.Command("RETR " + std::to_string(n));
          // Another session's QUIT may have removed it meanwhile.
          if (reply == "-ERR Invalid Message Number") continue;
          ASSERT_EQ(reply, "+OK " + std::to_string(sizes[n - 1])) << "message " << n;
          const std::string bytes = client.Bytes(sizes[n - 1]);
          const std::string subject = SubjectOf(bytes);
          ASSERT_TRUE(known.count(subject)) << subject;
          EXPECT_TRUE(bytes == known.at(subject)) << subject;
          const std::string mine = "orig-" + std::to_string(account) + "-";
          if (subject.rfind(mine, 0) == 0 && std::stoi(subject.substr(mine.size())) % kShares == share) {
            EXPECT_EQ(client.Command("DELE " + std::to_string(n)), "+OK") << subject;
          }
        }
        EXPECT_EQ(client.Command("QUIT"), "+OK Closing communication channel");
      } catch (const std::exception& e) {
        ADD_FAILURE() << "session " << s << ": " << e.what();
      }
    });
  }
  start.arrive_and_wait();
  for (auto& t : sessions) t.join();
  adder.join();

  // Every original message was deleted by its one session; what was added
  // is all there, in order, byte for byte.
  EXPECT_EQ(second.Count(), 0);
  ASSERT_EQ(first.Count(), kAdded);
  for (int j = 0; j < kAdded; ++j) {
    EXPECT_EQ(ReadAll(first.FolderPath() + MessageFileName(j)), known.at("new-" + std::to_string(j))) << j;
  }
  const auto status = host.Status();
  EXPECT_EQ(std::count_if(status.begin(), status.end(),
                          [](const std::string& l) { return l.find("\tQuit") != std::string::npos; }),
            kSessions);
  EXPECT_EQ(std::count_if(status.begin(), status.end(),
                          [](const std::string& l) { return l.find("Exception") != std::string::npos; }),
            0);
}

}  // namespace
}  // namespace pelmo
