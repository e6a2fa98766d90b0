// Connect attempts that fail or are given up, and the limit on each wait for
// the server (WaitLimit), against real loopback listeners.
#include "tests/support/FailureOf.h"
#include "tests/support/Loopback.h"
#include "tests/support/ScriptedServer.h"
#include "tests/transport/TransportTesting.h"

#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A listener whose accept queue is full: a connect to it gets no answer.
class FullListener {
public:
  FullListener() {
    const LoopbackListener listener = ListenOnLoopback(0);
    listener_ = listener.fd;
    port_ = listener.port;
    filler_ = DialLoopback(port_);
  }
  ~FullListener() {
    ::close(filler_);
    ::close(listener_);
  }
  uint16_t Port() const { return port_; }

private:
  int listener_;
  int filler_;
  uint16_t port_;
};

// Sockets still trying to connect to the loopback port (SYN_SENT).
int ConnectsUnderWay(uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  char remote[32];
  std::snprintf(remote, sizeof remote, "0100007F:%04X", port);
  int count = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, peer, state;
    fields >> slot >> local >> peer >> state;
    count += peer == remote && state == "02";
  }
  return count;
}

} // namespace

// However an attempt ends before it is answered, it leaves nothing that could
// still connect later, and the next Connect starts on a socket of its own.
TEST(ConnectAttempt, AnAttemptGivenUpLeavesNothingBehind) {
  const struct {
    const char* name;
    int32_t timeOut;
    uint32_t waitLimit;
    uint32_t cancelAfter;
    const char* failure;
    const char* cause; // {port}: the listener's
  } cases[] = {
      {"TimeOut", 300, 0, 0, "Connection Timed out",
       "cannot connect to 127.0.0.1 port {port}: no answer within 300 ms"},
      {"Cancel", 0, 0, 300, "Connection Canceled", ""},
      {"WaitLimit", 0, 300, 0, "Timed out waiting for the server after 300 milliseconds",
       "cannot connect to 127.0.0.1 port {port}: no answer within 300 milliseconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FullListener full;
    ScriptedServer next({});
    TestLink link;
    link.TimeOut = c.timeOut;
    link.WaitLimit = c.waitLimit;
    auto canceler = c.cancelAfter ? CancelAfter(link, c.cancelAfter) : nullptr;

    EXPECT_EQ(FailureOf([&] { link.ConnectTo(full.Port()); }), c.failure);

    std::string cause = c.cause;
    if (const auto at = cause.find("{port}"); at != std::string::npos)
      cause.replace(at, 6, std::to_string(full.Port()));
    EXPECT_EQ(link.ConnectFailure(), cause);
    EXPECT_EQ(ConnectsUnderWay(full.Port()), 0);
    link.ConnectTo(next.Port());
    EXPECT_TRUE(link.Connected());
    EXPECT_EQ(link.ConnectFailure(), "");
  }
}

TEST(ConnectAttempt, ARefusedConnectNamesHostPortAndReason) {
  const uint16_t port = RefusedLoopbackPort();
  TestLink link;
  EXPECT_EQ(FailureOf([&] { link.ConnectTo(port); }), "Connection Failed");
  EXPECT_EQ(link.ConnectFailure(),
            "cannot connect to 127.0.0.1 port " + std::to_string(port) + ": connection refused");
}

// The limit is on the whole reply: bytes that trickle in do not renew it.
TEST(WaitLimit, AReplyMustBeWholeWithinTheLimit) {
  const struct {
    const char* name;
    std::chrono::milliseconds pause; // between the reply's bytes
    const char* failure;
  } cases[] = {
      {"in time", 10ms, "no failure"},
      {"trickling", 100ms, "Timed out waiting for the server after 1 second"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> bytes;
    for (const char b : std::string("250 a reply of some forty bytes, slowly\r\n"))
      bytes.emplace_back(1, b);
    ScriptedServer server(
        {ScriptedServer::ExpectLine(), ScriptedServer::SendPieces(bytes, c.pause)});
    TestLink link;
    link.WaitLimit = 1000;
    link.ConnectTo(server.Port());

    const auto asked = Clock::now();
    std::string reply;
    EXPECT_EQ(FailureOf([&] { reply = link.Transaction("NOOP"); }), c.failure);

    if (std::string(c.failure) == "no failure") {
      EXPECT_EQ(reply, "250 a reply of some forty bytes, slowly\r\n");
    } else {
      // The whole limit, not a part of it.
      EXPECT_GE(Clock::now() - asked, 1000ms);
    }
  }
}
