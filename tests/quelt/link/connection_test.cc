// Connections over a socket pair, over TCP loopback, and their time limits.
#include "quelt/link/connection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using quelt_link::Connection;
using quelt_link::Value;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::pair<std::unique_ptr<Connection>, std::unique_ptr<Connection>> connectedPair() {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  return {std::make_unique<Connection>(quelt_cu::UniqueFd(fds[0])),
          std::make_unique<Connection>(quelt_cu::UniqueFd(fds[1]))};
}

// A TCP listener on a free loopback port that never accepts by itself.
quelt_cu::UniqueFd loopbackListener(int backlog, uint16_t* port) {
  quelt_cu::UniqueFd listener(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(listen(listener.get(), backlog), 0);
  socklen_t size = sizeof address;
  getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size);
  *port = ntohs(address.sin_port);
  return listener;
}

Value numbered(uint64_t id) {
  Value message = quelt_link::newMessage("request");
  message["id"] = Value(id);
  message["blob"] = Value(quelt_link::Bytes{std::string(100000, 'x')});
  return message;
}

TEST(Connection, SocketPairCarriesFramesFromSeveralSenders) {
  auto [a, b] = connectedPair();
  constexpr int kPerThread = 20;
  std::thread first([&] {
    for (int i = 0; i < kPerThread; ++i) a->send(numbered(i));
  });
  std::thread second([&] {
    for (int i = 0; i < kPerThread; ++i) a->send(numbered(1000 + i));
  });
  int got = 0;
  while (got < 2 * kPerThread) {
    auto message = b->receive(milliseconds(5000));
    ASSERT_TRUE(message);
    EXPECT_EQ(message->at("blob").asBytes().data.size(), 100000u);
    ++got;
  }
  first.join();
  second.join();

  // Nothing more: the limit passes; the peer closing ends the stream.
  EXPECT_FALSE(b->receive(milliseconds(50)));
  EXPECT_FALSE(b->closed());
  a.reset();
  EXPECT_FALSE(b->receive(milliseconds(5000)));
  EXPECT_TRUE(b->closed());
  EXPECT_FALSE(b->send(numbered(1)));
}

TEST(Connection, ShutdownReleasesABlockedReceive) {
  auto [a, b] = connectedPair();
  std::thread reader([&, &b = b] { EXPECT_FALSE(b->receive()); });
  std::this_thread::sleep_for(milliseconds(20));
  b->shutdown();
  reader.join();
  EXPECT_TRUE(b->closed());
}

TEST(Connection, GarbageFromThePeerIsAProtocolError) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  quelt_cu::UniqueFd raw(fds[0]);
  Connection b{quelt_cu::UniqueFd(fds[1])};
  const char garbage[] = "\x00\x00\x00\x02\xc1\xc1";
  ASSERT_EQ(write(raw.get(), garbage, 6), 6);
  EXPECT_THROW(b.receive(milliseconds(1000)), quelt_link::ProtocolError);
}

TEST(Connection, TcpLoopbackRoundTrip) {
  uint16_t port = 0;
  quelt_cu::UniqueFd listener = loopbackListener(1, &port);

  auto client = Connection::connectTcp("127.0.0.1", port, milliseconds(2000));
  EXPECT_EQ(client->peer(), "127.0.0.1:" + std::to_string(port));
  Connection server{quelt_cu::UniqueFd(accept(listener.get(), nullptr, nullptr))};
  ASSERT_TRUE(client->send(numbered(7)));
  auto message = server.receive(milliseconds(5000));
  ASSERT_TRUE(message);
  EXPECT_EQ(message->at("id").asUint(), 7u);
  ASSERT_TRUE(server.send(numbered(8)));
  EXPECT_EQ(client->receive(milliseconds(5000))->at("id").asUint(), 8u);

  // The port closes: a new connection is refused at once.
  listener.reset();
  EXPECT_THROW(Connection::connectTcp("127.0.0.1", port, milliseconds(2000)), std::runtime_error);
}

TEST(Connection, ConnectGivesUpWithinItsLimit) {
  // A listener that never accepts, its queue filled: further handshakes go
  // unanswered, as they do for a host that drops them.
  uint16_t port = 0;
  quelt_cu::UniqueFd listener = loopbackListener(0, &port);
  std::vector<std::unique_ptr<Connection>> queued;
  bool timed_out = false;
  for (int i = 0; i < 8 && !timed_out; ++i) {
    auto start = Clock::now();
    try {
      queued.push_back(Connection::connectTcp("127.0.0.1", port, milliseconds(300)));
    } catch (const std::runtime_error& error) {
      EXPECT_NE(std::string(error.what()).find("timed out"), std::string::npos) << error.what();
      timed_out = true;
    }
    EXPECT_LT(Clock::now() - start, milliseconds(2000));
  }
  EXPECT_TRUE(timed_out);
  // A name nobody knows (never asked of the system resolver).
  setenv("QUELT_RESOLVER", "files", 1);
  EXPECT_THROW(Connection::connectTcp("no-such-host", 9, milliseconds(300)), std::runtime_error);
  unsetenv("QUELT_RESOLVER");
}

// The processor time this thread has used.
milliseconds threadCpu() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return milliseconds(now.tv_sec * 1000 + now.tv_nsec / 1000000);
}

// A receive told to spin first takes a message (whole, however many reads
// it takes) or a close that comes during the spin; once the spin passed it
// waits as any receive does, asleep, and the spin is for that one receive.
TEST(Connection, ASpinBeforeTheWaitTakesWhatComesAndThenWaitsAsleep) {
  {
    auto [a, b] = connectedPair();
    std::thread sender([&, &a = a] {
      std::this_thread::sleep_for(milliseconds(10));
      a->send(numbered(7));
    });
    b->spinBeforeNextWait(std::chrono::microseconds(2000000));
    auto message = b->receive(milliseconds(5000));
    sender.join();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->at("id").asUint(), 7u);
    EXPECT_EQ(message->at("blob").asBytes().data.size(), 100000u);
  }
  {
    auto [a, b] = connectedPair();
    std::thread sender([&, &a = a] {
      std::this_thread::sleep_for(milliseconds(300));
      a->send(numbered(8));
    });
    b->spinBeforeNextWait(std::chrono::microseconds(5000));
    const milliseconds before = threadCpu();
    auto message = b->receive(milliseconds(5000));
    const milliseconds used = threadCpu() - before;
    sender.join();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->at("id").asUint(), 8u);
    EXPECT_LT(used.count(), 150) << "the receive kept spinning past its 5 ms";
    // The next receive does not spin: nothing comes, the limit passes.
    const milliseconds again = threadCpu();
    EXPECT_FALSE(b->receive(milliseconds(200)));
    EXPECT_LT((threadCpu() - again).count(), 100);
    EXPECT_FALSE(b->closed());
  }
  {
    auto [a, b] = connectedPair();
    std::thread closer([&, &a = a] {
      std::this_thread::sleep_for(milliseconds(10));
      a.reset();
    });
    b->spinBeforeNextWait(std::chrono::microseconds(2000000));
    EXPECT_FALSE(b->receive(milliseconds(5000)));
    closer.join();
    EXPECT_TRUE(b->closed());
  }
}

}  // namespace
