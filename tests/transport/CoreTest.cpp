// The transport's parts that need no peer: texts and error codes, the
// socket-library count, status filtering, destruction, the timer and
// ExtractField.
#include "platform/Notifications.h"
#include "platform/Sockets.h"
#include "tests/transport/TransportTesting.h"
#include "transport/KVConst.h"

#include <QEventLoop>
#include <QTimer>
#include <cerrno>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Fields are counted from 1 between delimiters, and the last field runs to the end of the text:
// "a:b:c" with 2 gives "b". A number past the last field gives empty, and a leading delimiter
// makes field 1 empty.
TEST(ExtractField, CutsTheNumberedPiece) {
  struct Case {
    std::string text;
    char delimiter;
    int number;
    std::string expected;
  } cases[] = {
      {"Ann Smith <box1>", '<', 2, "box1>"},
      {"box1>", '>', 1, "box1"},
      {"smtp:box1", ':', 2, "box1"},
      {"a:b:c", ':', 2, "b"},
      {"a:b:c", ':', 3, "c"},
      {"a<b<c", '<', 2, "b"},
      {"box1", ':', 1, "box1"},
      {"box1", ':', 2, ""},
      {":x", ':', 1, ""},
      {"", ':', 1, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ExtractField(c.text, c.delimiter, c.number), c.expected) << c.text << " " << c.number;
}

// Known codes give "code:text", unknown ones "Unknown Error No. code", and 0 gives an empty text.
TEST(LookupErrorMessage, GivesCodeColonTextOrUnknown) {
  TestLink link;
  struct Case {
    uint16_t code;
    std::string expected;
  } cases[] = {
      {10061, "10061:Connection refused"},
      {10035, "10035:Operation would block"},
      {10047, "10047:Address family not supported by protocol family"},
      {10059, "10059:Too many references, can't splice"},
      {11003, "11003:Non-Recoverable error: FORMERR, REFUSED, NOTIMP"},
      {12345, "Unknown Error No. 12345"},
      {10000, "Unknown Error No. 10000"},
      {0, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(link.LookupErrorMessage(c.code), c.expected);
}

// EAGAIN and EWOULDBLOCK map to the same code, and 0 stays 0.
TEST(SocketErrorCode, MapsErrnoNamesToClassicCodes) {
  struct Case {
    int errnoValue;
    int code;
  } cases[] = {
      {EINTR, 10004},        {EBADF, 10009},        {EACCES, 10013},
      {EFAULT, 10014},       {EINVAL, 10022},       {EMFILE, 10024},
      {EAGAIN, 10035},       {EWOULDBLOCK, 10035},  {EINPROGRESS, 10036},
      {EALREADY, 10037},     {ENOTSOCK, 10038},     {EADDRINUSE, 10048},
      {ENETUNREACH, 10051},  {ECONNABORTED, 10053}, {ECONNRESET, 10054},
      {ENOTCONN, 10057},     {EPIPE, 10058},        {ETIMEDOUT, 10060},
      {ECONNREFUSED, 10061}, {EHOSTUNREACH, 10065}, {0, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(platform::SocketErrorCode(c.errnoValue), c.code);
  // An errno without a classic code is no code of the table.
  EXPECT_EQ(KVConst::SocketErrorText(platform::SocketErrorCode(ENOENT)), nullptr);
}

TEST(SocketInfo, FirstComponentHasSixLinesAndTheCountFollowsTheComponents) {
  // The count is process-wide, so a link left over from another test would shift every expectation
  // below.
  ASSERT_EQ(TLinkcore::SocketUsers(), 0);
  auto first = std::make_unique<TestLink>();
  // Only the first component of the process fills SocketInfo, with six lines in a fixed order.
  const TStringList& info = first->SocketInfo();
  ASSERT_EQ(info.Count(), 6);
  const char* prefixes[] = {"Version= ", "High Version= ", "Description= ",
                            "System= ",  "Max Sockets= ",  "Max Udp pack size= "};
  for (int i = 0; i < 6; ++i)
    EXPECT_THAT(info[i], StartsWith(prefixes[i]));
  EXPECT_EQ(info[0], "Version= 1.1");

  auto second = std::make_unique<TestLink>();
  // A second component, made while the first lives, gets an empty list yet still counts as a user.
  EXPECT_TRUE(second->SocketInfo().Empty());
  EXPECT_EQ(TLinkcore::SocketUsers(), 2);
  first.reset();
  EXPECT_EQ(TLinkcore::SocketUsers(), 1);
  second.reset();
  EXPECT_EQ(TLinkcore::SocketUsers(), 0);
}

TEST(SocketInfo, FailedSocketStartGivesBackTheUse) {
  // The sanitizers' type checks need descriptors of their own the first time
  // they meet a type: meet them before the descriptors run out.
  std::make_unique<TestLink>().reset();
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // dup returns the lowest free descriptor. Setting the soft limit to that number makes the next
  // descriptor request fail: with 0 to 2 open, lowestFree is 3 and a limit of 3 allows no new one.
  const int lowestFree = ::dup(0);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::string failure;
  try {
    // The link's socket start needs a descriptor, so constructing it throws ESockError.
    TestLink link;
  } catch (const ESockError& error) {
    ::setrlimit(RLIMIT_NOFILE, &saved);
    failure = error.Message();
  }
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(failure, "Initializaton of windows sockets failed");
  // The failed start gave back its use, so the count is 0 and the next link is again the first,
  // with six lines.
  EXPECT_EQ(TLinkcore::SocketUsers(), 0);
  TestLink next;
  EXPECT_EQ(next.SocketInfo().Count(), 6);
}

TEST(Dispatch, ConnectNotificationWithAnErrorChangesNothingElse) {
  TestLink link;
  int connects = 0;
  link.OnConnect = [&](TObject*) { ++connects; };
  // The low bits carry the event and the high 16 bits an error code; an FdConnect with an error
  // sets LastNotifyOk false and fires no OnConnect.
  link.DispatchNotification(TLinkcore::WmSocket, platform::FdConnect | (10061u << 16));
  EXPECT_FALSE(link.LastNotifyOk());
  EXPECT_FALSE(link.Connected());
  EXPECT_EQ(connects, 0);
}

TEST(Destruction, FiresNeitherStatusNorDisconnectAndStopsTheDerivedActivityFirst) {
  std::vector<std::string> seen;
  struct Derived : TestLink {
    // Calling BeginDestroy in the derived destructor runs StopActivity while the Derived part
    // still exists, so the override is reached.
    ~Derived() override { BeginDestroy(); }
    std::vector<std::string>* seen = nullptr;
    // It records whether a cancel came first; the expected "stop" shows destruction calls it
    // without cancelling before.
    void StopActivity() override { seen->push_back(Canceled() ? "stop after cancel" : "stop"); }
  };
  {
    Derived link;
    link.seen = &seen;
    link.ReportLevel = 16;
    link.OnStatus = [&](TComponent*, const std::string& text) { seen.push_back(text); };
    link.OnDisconnect = [&](TObject*) { seen.push_back("disconnect"); };
    // An explicit Disconnect does report status and fire OnDisconnect; only destruction is silent.
    link.Disconnect();
    EXPECT_THAT(seen, ElementsAre("Disconnecting", "Request Close Socket", "disconnect"));
    seen.clear();
  }
  // Destruction adds only the derived stop, with no status text and no disconnect.
  EXPECT_THAT(seen, ElementsAre("stop"));
}

TEST(Notifications, ArriveInPostingOrderOnlyWhileMessagesAreProcessed) {
  std::vector<uint32_t> delivered;
  platform::NotificationSink sink(
      [&](uint32_t message, uint32_t param) { delivered.push_back(message * 10 + param); });
  // Post only queues. Nothing is delivered until ProcessMessages, which then delivers in posting
  // order; message * 10 + param keeps each call distinct.
  sink.Post(1127, 1);
  sink.Post(1128, 2);
  sink.Post(1127, 3);
  EXPECT_THAT(delivered, IsEmpty());
  platform::ProcessMessages();
  EXPECT_THAT(delivered, ElementsAre(11271, 11282, 11273));
}

TEST(Notifications, ReachTheirSinkInAnyEventLoopAndInsideAHandlerThatRunsOne) {
  // The program's main loop and a modal dialog's loop deliver them as the
  // waits' turns do, even when the dialog was opened by a notification's handler.
  std::vector<uint32_t> delivered;
  QEventLoop loop;
  QEventLoop* dialog = nullptr;
  // The handler for message 1 runs a nested loop; message 2 must arrive inside it and quits it,
  // then 10 is recorded and the outer loop ends.
  platform::NotificationSink sink([&](uint32_t message, uint32_t) {
    delivered.push_back(message);
    if (message == 2 && dialog) dialog->quit();
    if (message != 1) return;
    QEventLoop nested;
    dialog = &nested;
    nested.exec();
    dialog = nullptr;
    delivered.push_back(10);
    loop.quit();
  });
  sink.Post(1, 0);
  sink.Post(2, 0);
  // The guard ends both loops after 5 s, so a missing delivery fails the expectation instead of
  // hanging the test.
  QTimer guard;
  QObject::connect(&guard, &QTimer::timeout, [&] {
    if (dialog) dialog->quit();
    loop.quit();
  });
  guard.start(5000);
  loop.exec();
  EXPECT_THAT(delivered, ElementsAre(1, 2, 10));
}

TEST(Notifications, FromAGoneSourceAreDropped) {
  int delivered = 0;
  platform::NotificationSink sink([&](uint32_t, uint32_t) { ++delivered; });
  auto source = std::make_shared<int>(0);
  // Posts tied to a source are dropped once the source's last shared_ptr is gone, so only the
  // untied post is delivered.
  sink.Post(1125, 1, source);
  sink.Post(1125, 1, source);
  source.reset();
  sink.Post(1127, 0);
  platform::ProcessMessages();
  EXPECT_EQ(delivered, 1);
}

TEST(ThreadTimer, TicksOnlyWithIntervalHandlerAndEnabled) {
  struct Case {
    uint32_t interval;
    bool handler;
    bool enabled;
    bool ticks;
  } cases[] = {
      {0, true, true, false},
      {10, false, true, false},
      {10, true, false, false},
      {10, true, true, true},
  };
  // A tick needs a nonzero interval, a handler and the enabled flag; with any one of them missing,
  // no tick comes within 80 ms.
  for (const Case& c : cases) {
    TThreadTimer timer(nullptr);
    int ticks = 0;
    timer.SetEnabled(c.enabled);
    timer.SetInterval(c.interval);
    if (c.handler) timer.SetOnTimer([&](TObject*) { ++ticks; });
    PumpFor(std::chrono::milliseconds(80));
    EXPECT_EQ(ticks > 0, c.ticks) << c.interval << c.handler << c.enabled;
  }
}

TEST(ThreadTimer, SettingTheSameIntervalKeepsThePeriodRunning) {
  TThreadTimer timer(nullptr);
  timer.SetInterval(60);
  int ticks = 0;
  timer.SetOnTimer([&](TObject*) { ++ticks; });
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
  while (std::chrono::steady_clock::now() < end) {
    // Setting the same 60 ms interval again every 20 ms must not restart the period; otherwise no
    // tick would ever come within 400 ms.
    timer.SetInterval(60);
    timer.SetEnabled(true);
    PumpFor(std::chrono::milliseconds(20));
  }
  EXPECT_GE(ticks, 2);
}

TEST(ThreadTimer, RefusesAPeriodThePlatformCannotRunAndHandsOnHandlerFailures) {
  TThreadTimer timer(nullptr);
  timer.SetOnTimer([](TObject*) { throw Exception("tick failed"); });
  std::vector<std::string> handled;
  // The handler's exception goes to the platform exception handler rather than out of the event
  // loop.
  platform::SetExceptionHandler([&](const std::exception& e) { handled.push_back(e.what()); });
  timer.SetInterval(5);
  PumpUntil([&] { return !handled.empty(); }, std::chrono::seconds(5));
  timer.SetEnabled(false);
  platform::SetExceptionHandler(nullptr);
  EXPECT_THAT(handled, ::testing::Contains("tick failed"));

  try {
    timer.SetEnabled(true);
    // The platform timer cannot run this interval, so SetInterval on the enabled timer throws "No
    // Timer".
    timer.SetInterval(0x80000000u);
    FAIL() << "no failure";
  } catch (const Exception& error) {
    EXPECT_EQ(error.Message(), "No Timer");
  }
}
