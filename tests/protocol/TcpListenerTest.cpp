// The listener and the connection when the process has no descriptors left:
// a failure to make a connection's wake pipe is a connection error like any
// other, so the server thread in Accept drops that peer and listens on.

#include "protocol/TcpListener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/FileDescriptor.h"

namespace pelmo {
namespace {

// Takes every free descriptor but `spare` (under a lowered limit, so that
// this is quick), and gives them back when it goes.
class TDescriptorsTaken {
 public:
  explicit TDescriptorsTaken(int spare) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 256);
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken_.push_back(fd);
    for (int i = 0; i < spare && !taken_.empty(); ++i) {
      ::close(taken_.back());
      taken_.pop_back();
    }
  }
  ~TDescriptorsTaken() {
    for (const int fd : taken_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  TDescriptorsTaken(const TDescriptorsTaken&) = delete;
  TDescriptorsTaken& operator=(const TDescriptorsTaken&) = delete;

 private:
  rlimit saved_{};
  std::vector<int> taken_;
};

const std::string kNoDescriptors = std::strerror(EMFILE);

// Under UBSan the first check of an object's dynamic type probes memory
// through a pipe, which would find no descriptors either; one object of
// each kind met beforehand spares the probe.
void MeetTheTypes() {
  TTcpListener listener;
  TTcpConnection connection;
  try {
    throw std::system_error(EMFILE, std::generic_category());
  } catch (const std::system_error& e) {
    try {
      throw TConnectionError(e.code().message());
    } catch (const TConnectionError& c) {
      EXPECT_EQ(c.what(), kNoDescriptors);
    }
  }
}

TEST(TcpListener, NoDescriptorForAWakePipeIsAConnectionError) {
  MeetTheTypes();
  const TDescriptorsTaken taken(1);  // a pipe needs two
  try {
    TTcpConnection connection;
    ADD_FAILURE() << "a connection without a wake pipe";
  } catch (const TConnectionError& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot create a connection: " + kNoDescriptors);
  }
  try {
    TTcpListener listener;
    ADD_FAILURE() << "a listener without a wake pipe";
  } catch (const TConnectionError& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot create a listener: " + kNoDescriptors);
  }
}

TEST(TcpListener, AcceptWithoutDescriptorsForTheConnectionDropsThePeerAndListensOn) {
  MeetTheTypes();
  TTcpListener listener;
  listener.Open("127.0.0.1", 0);
  const TFileDescriptor client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(client.Valid());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(listener.Port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

  std::unique_ptr<TTcpConnection> accepted;
  std::exception_ptr error;
  // The thread starts and ends while there are descriptors to spare: under
  // UBSan both steps check dynamic types as well.
  std::atomic<int> step{0};  // 1: the thread runs, 2: it may accept, 3: it may end
  std::thread server([&] {
    step = 1;
    while (step != 2) std::this_thread::yield();
    try {
      accepted = listener.Accept();
    } catch (...) {
      error = std::current_exception();
    }
    while (step != 3) std::this_thread::yield();
  });
  while (step != 1) std::this_thread::yield();
  bool closedByServer = false;
  {
    // Room for the accepted socket, none for the connection's wake pipe.
    const TDescriptorsTaken taken(1);
    step = 2;
    pollfd ready{client.Get(), POLLIN, 0};
    char byte = 0;
    closedByServer = ::poll(&ready, 1, 10000) == 1 && ::recv(client.Get(), &byte, 1, 0) <= 0;
    listener.Wake();
  }
  step = 3;
  server.join();
  EXPECT_TRUE(closedByServer) << "the peer that could not be served is let go";
  EXPECT_FALSE(error) << "Accept let an error out";
  EXPECT_EQ(accepted, nullptr);
}

}  // namespace
}  // namespace pelmo
