// Host resolution, connecting, cancelling, closing and status filtering
// against real loopback listeners.
#include "tests/support/FailureOf.h"
#include "tests/support/Isolation.h"
#include "tests/support/Loopback.h"
#include "tests/support/ScriptedServer.h"
#include "tests/transport/TransportTesting.h"

#include <algorithm>
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using ::testing::Contains;
using ::testing::Not;

namespace {

// Counts exact matches only; a status text that merely contains text is not counted.
int CountOf(const std::vector<std::string>& texts, const std::string& text) {
  return static_cast<int>(std::count(texts.begin(), texts.end(), text));
}

// A listener whose accept queue is full, so that a further connect hangs.
class FullBacklogListener {
public:
  // filler_ is dialled but never accepted, so it stays queued on the listener for the object's
  // life.
  FullBacklogListener() {
    const LoopbackListener listener = ListenOnLoopback(0);
    listener_ = listener.fd;
    port_ = listener.port;
    filler_ = DialLoopback(port_);
  }
  ~FullBacklogListener() {
    ::close(filler_);
    ::close(listener_);
  }
  uint16_t Port() const { return port_; }

private:
  int listener_;
  int filler_;
  uint16_t port_;
};

// Tallies the link's callbacks so each test can check how many times each one fired.
struct Events {
  std::vector<std::string> status;
  int resolved = 0;
  int connects = 0;
  int failed = 0;
  int disconnects = 0;

  void Watch(TLinkcore& link) {
    // Level 8 lets ordinary status texts such as "Timer On" through, as the ReportStatus test
    // shows.
    link.ReportLevel = 8;
    link.OnStatus = [this](TComponent*, const std::string& text) { status.push_back(text); };
    link.OnHostResolved = [this](TComponent*) { ++resolved; };
    link.OnConnect = [this](TObject*) { ++connects; };
    link.OnConnectionFailed = [this](TObject*) { ++failed; };
    link.OnDisconnect = [this](TObject*) { ++disconnects; };
  }
};

} // namespace

// With a dotted address there is nothing to resolve, so OnHostResolved never fires and the timer
// goes on and off once, for the connect alone.
TEST(Connect, DottedHostNeedsNoLookup) {
  ScriptedServer server({});
  TestLink link;
  Events events;
  events.Watch(link);
  link.ConnectTo(server.Port());
  EXPECT_TRUE(link.Connected());
  EXPECT_EQ(events.resolved, 0);
  EXPECT_EQ(events.connects, 1);
  EXPECT_EQ(CountOf(events.status, "Timer On"), 1);
  EXPECT_EQ(CountOf(events.status, "Timer Off"), 1);
}

TEST(Connect, NameIsLookedUp) {
  ScriptedServer server({});
  TestLink link;
  Events events;
  events.Watch(link);
  link.Host = "localhost";
  link.Port = server.Port();
  link.Connect();
  EXPECT_TRUE(link.Connected());
  EXPECT_EQ(events.resolved, 1);
  // One "Timer On" more than in the dotted case: the wait for the name lookup adds one.
  EXPECT_EQ(CountOf(events.status, "Timer On"), 2);
}

TEST(Connect, UnknownHostAsksOnInvalidHostOnce) {
  SKIP_UNLESS_LOOPBACK_ONLY("a DNS query for no-such-host.invalid");
  ScriptedServer server({});
  struct Case {
    std::string host;
    bool handler;
    std::string newHost;
    bool handled;
    std::string failure;
    int questions;
  } cases[] = {
      {"no-such-host.invalid", true, "127.0.0.1", true, "no failure", 1},
      {"no-such-host.invalid", true, "127.0.0.1", false, "Null Remote Address", 1},
      {"no-such-host.invalid", true, "also-no-such-host.invalid", true, "Null Remote Address", 1},
      {"no-such-host.invalid", false, "", false, "Null Remote Address", 0},
      {"0.0.0.0", false, "", false, "Null Remote Address", 0},
  };
  for (const Case& c : cases) {
    TestLink link;
    Events events;
    events.Watch(link);
    int questions = 0;
    if (c.handler)
      link.OnInvalidHost = [&](bool& handled) {
        ++questions;
        link.Host = c.newHost;
        handled = c.handled;
      };
    link.Host = c.host;
    link.Port = server.Port();
    EXPECT_EQ(FailureOf([&] { link.Connect(); }), c.failure) << c.host << " " << c.newHost;
    EXPECT_EQ(questions, c.questions);
    // resolved and failed stay 0 in every case: an invalid host is reported only by the exception,
    // not by OnConnectionFailed.
    EXPECT_EQ(events.resolved, 0);
    EXPECT_EQ(events.failed, 0);
    EXPECT_EQ(link.Connected(), c.failure == "no failure");
  }
}

TEST(Connect, RefusedPortFailsAndTheSameSocketConnectsLater) {
  ScriptedServer server({});
  TestLink link;
  Events events;
  events.Watch(link);
  // Nothing listens on the refused port, so the connect fails and fires OnConnectionFailed once.
  EXPECT_EQ(FailureOf([&] { link.ConnectTo(RefusedLoopbackPort()); }), "Connection Failed");
  EXPECT_EQ(events.failed, 1);
  EXPECT_FALSE(link.Connected());
  EXPECT_FALSE(link.LastNotifyOk());

  // The same link connects afterwards, so a failed connect leaves it usable.
  link.ConnectTo(server.Port());
  EXPECT_TRUE(link.Connected());
}

TEST(Connect, WaitEndsByTimeOutOrCancel) {
  struct Case {
    int32_t timeOut;
    uint32_t cancelAfter;
    std::string failure;
  } cases[] = {
      {150, 0, "Connection Timed out"},
      {0, 150, "Connection Canceled"},
  };
  for (const Case& c : cases) {
    // A fresh listener for each case keeps the first case's pending connect out of the second.
    FullBacklogListener listener;
    TestLink link;
    Events events;
    events.Watch(link);
    link.TimeOut = c.timeOut;
    // Only the cancel case gets a canceler, which fires after 150 ms; with TimeOut 0 the wait does
    // not end by time, so only the cancel can end it.
    auto canceler = c.cancelAfter ? CancelAfter(link, c.cancelAfter) : nullptr;
    EXPECT_EQ(FailureOf([&] { link.ConnectTo(listener.Port()); }), c.failure);
    EXPECT_EQ(events.failed, 1);
    // TimedOut and Canceled tell the two endings apart, each true only in its own case.
    EXPECT_EQ(link.TimedOut(), c.timeOut != 0);
    EXPECT_EQ(link.Canceled(), c.cancelAfter != 0);
    EXPECT_FALSE(link.Connected());
  }
}

TEST(Connect, NegativeTimeOutFailsBeforeAnyRequest) {
  ScriptedServer server({});
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    TestLink link;
    link.TimeOut = -1;
    link.Host = host;
    link.Port = server.Port();
    // A negative TimeOut is rejected before any lookup or connect, for a dotted host and for a
    // name alike.
    EXPECT_EQ(FailureOf([&] { link.Connect(); }), "Range check error");
    // Pumping lets any queued notification arrive; still nothing connects, and the server accepts
    // nothing.
    PumpFor(std::chrono::milliseconds(50));
    EXPECT_FALSE(link.Connected());
  }
  EXPECT_EQ(server.Accepted(), 0);
}

TEST(Connect, UsesOnlyTheLowSixteenBitsOfPort) {
  ScriptedServer server({});
  TestLink link;
  link.Host = "127.0.0.1";
  // 3 * 65536 + port has the same low 16 bits as port, so the connect still reaches the server.
  link.Port = 3 * 65536 + server.Port();
  link.Connect();
  EXPECT_TRUE(link.Connected());
  // The server must also see the connection, not only the link report it.
  EXPECT_TRUE(PumpUntil([&] { return server.Accepted() == 1; }));
}

TEST(Connect, WhileConnectedFailsAndKeepsTheConnection) {
  ScriptedServer server({});
  TestLink link;
  link.ConnectTo(server.Port());
  EXPECT_EQ(FailureOf([&] { link.Connect(); }), "Already connected");
  EXPECT_TRUE(link.Connected());
}

TEST(Disconnect, FiresOnDisconnectEveryTimeAndLeavesAFreshSocket) {
  ScriptedServer server({}, 2);
  TestLink link;
  Events events;
  events.Watch(link);
  link.ConnectTo(server.Port());
  link.Disconnect();
  // Disconnecting a link that is already closed still fires OnDisconnect, hence two events.
  link.Disconnect();
  EXPECT_EQ(events.disconnects, 2);
  EXPECT_FALSE(link.Connected());
  link.ConnectTo(server.Port());
  EXPECT_TRUE(link.Connected());
}

TEST(Disconnect, HandlerFailureReachesTheCaller) {
  TestLink link;
  // An exception from the handler is not swallowed; Disconnect passes it on to its caller.
  link.OnDisconnect = [](TObject*) { throw Exception("handler failed"); };
  EXPECT_EQ(FailureOf([&] { link.Disconnect(); }), "handler failed");
}

TEST(Disconnect, PeerCloseWhileIdleClosesAndAllowsAReconnect) {
  ScriptedServer server({ScriptedServer::Close()}, 2);
  TestLink link;
  Events events;
  events.Watch(link);
  link.ConnectTo(server.Port());
  // The server's Close step ends the connection; the link notices only while events are pumped.
  EXPECT_TRUE(PumpUntil([&] { return !link.Connected(); }));
  EXPECT_EQ(events.disconnects, 1);
  link.ConnectTo(server.Port());
  EXPECT_TRUE(link.Connected());
}

TEST(CheckConnected, AsksOnConnectionRequiredAtMostOnce) {
  ScriptedServer server({});
  struct Case {
    bool handler;
    bool handled;
    bool connects;
    std::string failure;
    int questions;
  } cases[] = {
      {false, false, false, "Not Connected", 0},
      {true, false, false, "Not Connected", 1},
      {true, true, false, "Not Connected", 1},
      {true, true, true, "no failure", 1},
  };
  // Without a handler nothing is asked; a handler that does not connect fails even when it marks
  // the request handled; only one that connects passes. Each CheckConnected asks at most once.
  for (const Case& c : cases) {
    TestLink link;
    int questions = 0;
    if (c.handler)
      link.OnConnectionRequired = [&](bool& handled) {
        ++questions;
        if (c.connects) link.ConnectTo(server.Port());
        handled = c.handled;
      };
    EXPECT_EQ(FailureOf([&] { link.CheckConnected(); }), c.failure);
    EXPECT_EQ(questions, c.questions);
    // Connected now: no further question.
    if (link.Connected()) {
      // A check on a link that is already connected asks nothing, so questions stays unchanged.
      EXPECT_EQ(FailureOf([&] { link.CheckConnected(); }), "no failure");
    }
    EXPECT_EQ(questions, c.questions);
  }
}

TEST(ReportStatus, PassesOnlyLevelsUpToReportLevel) {
  struct Case {
    int32_t level;
    bool ordinary; // level 8
    bool buffer;   // level 4
    bool reply;    // level 1
    bool errors;   // level 16
  } cases[] = {
      {0, false, false, false, false},
      {1, false, false, true, false},
      {8, true, true, true, false},
      {16, true, true, true, true},
  };
  // Each level passes the texts at or below it: 1 the server's reply, 8 also the ordinary and
  // buffer texts, 16 also the error-manager text; 0 passes none.
  for (const Case& c : cases) {
    // A fresh server for each case answers the NOOP line with 250 OK.
    ScriptedServer server({ScriptedServer::ExpectLine(), ScriptedServer::Send("250 OK\r\n")});
    TestLink link;
    std::vector<std::string> status;
    link.ReportLevel = c.level;
    link.OnStatus = [&](TComponent*, const std::string& text) { status.push_back(text); };
    link.ConnectTo(server.Port());
    link.Transaction("NOOP");
    EXPECT_EQ(CountOf(status, "Transaction") == 1, c.ordinary) << c.level;
    EXPECT_EQ(CountOf(status, "Sending Buffer") == 1, c.buffer) << c.level;
    EXPECT_EQ(CountOf(status, "250 OK\r\n") == 1, c.reply) << c.level;
    EXPECT_EQ(CountOf(status, "Checking Error In Error Manager") == 1, c.errors) << c.level;
    if (c.level == 0) {
      EXPECT_TRUE(status.empty());
    }
  }
}

TEST(Destruction, OfAConnectedComponentIsSilentAndEndsTheConnection) {
  ScriptedServer server({});
  std::vector<std::string> seen;
  {
    TestLink link;
    link.ConnectTo(server.Port());
    // The handlers are set after connecting, so anything seen comes from the destruction alone.
    link.ReportLevel = 16;
    link.OnStatus = [&](TComponent*, const std::string& text) { seen.push_back(text); };
    link.OnDisconnect = [&](TObject*) { seen.push_back("disconnect"); };
  }
  EXPECT_THAT(seen, Not(Contains("disconnect")));
  EXPECT_TRUE(seen.empty());
  // The server side finishes, which shows that destruction ended the connection.
  EXPECT_TRUE(server.WaitFinished());
  // No link is left, so the process-wide socket use count is back to 0.
  EXPECT_EQ(TLinkcore::SocketUsers(), 0);
}
