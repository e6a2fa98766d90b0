// What the user sees and the log keeps when a send fails in one of the
// handlers' own ways: the box, its caption and text, the log lines in their
// order, and the mail after the fault. A fake server refuses on demand where
// a real one cannot.
#include "platform/EventLoop.h"
#include "tests/app/AppTesting.h"
#include "tests/support/FakeSmtpServer.h"
#include "tests/support/Isolation.h"
#include "tests/support/ScriptedServer.h"
#include "transport/Lcore.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>

namespace {

using Lines = std::vector<std::string>;
using Fault = FakeSmtpServer::Fault;
using Calls = std::vector<DialogCall>;

const std::string Title = "Farnpost Vers.1.0";
const DialogCall Connect{"Confirm", "Confirm", "Connection Required. Connect?"};
const DialogCall NewHost{"Input", "Invalid Host!", "Specify a new host:"};
const std::string AnnFailed = ": ---Failure Sending Mail to ann@example.org!---";
const std::string BobFailed = ": ---Failure Sending Mail to bob@example.org!---";
// After a failure line, the line with its reason; {port} stands for the
// control file's port.
std::string Reason(const std::string& text) {
  return ": Reason: " + text;
}

struct HandlerCase {
  const char* name;
  FakeSmtpServer::Options server;
  // Changes the control file (its six setting lines and two recipients) or the folder.
  std::function<void(Lines& control, const TempDir& dir)> prepare;
  std::deque<std::optional<std::string>> inputAnswers;
  Calls dialogs;
  // The log after its header line; nullopt when no log can be made.
  std::optional<Lines> log;
  // The line a plain box writes once the user has closed it.
  const char* lineAfterBox = nullptr;
};

void PrintTo(const HandlerCase& c, std::ostream* out) {
  *out << c.name;
}

const HandlerCase Cases[] = {
    {"ConnectionFailed",
     {},
     [](Lines& control, const TempDir&) { control[1] = std::to_string(RefusedLoopbackPort()); },
     {},
     {Connect,
      {"Message", Title, "Connection Failed"},
      Connect,
      {"Message", Title, "Connection Failed"}},
     Lines{": ---Connection Failed---", AnnFailed,
           Reason("cannot connect to 127.0.0.1 port {port}: connection refused"),
           ": ---Connection Failed---", BobFailed,
           Reason("cannot connect to 127.0.0.1 port {port}: connection refused")},
     ": ---Connection Failed---"},
    {"EndOfDataRefused",
     {.FaultAt = ".", .FaultKind = Fault::Answer, .FaultReply = "554 Rejected\r\n"},
     nullptr,
     {},
     {Connect},
     Lines{": Connected", ": Sending message...", ": ---Failure!---", AnnFailed,
           Reason("554 Rejected"), ": Sending message...", ": Success", ": Disconnected"}},
    {"HeaderIncomplete",
     {},
     [](Lines& control, const TempDir&) { control[4] = ""; }, // no sender address
     {},
     {Connect, {"Message", Title, "Header Incomplete."}, {"Message", Title, "Header Incomplete."}},
     Lines{": Connected", AnnFailed, Reason("Incomplete Header"), BobFailed,
           Reason("Incomplete Header"), ": Disconnected"}},
    {"HeloRefused",
     {.FaultAt = "HELO", .FaultKind = Fault::Answer, .FaultReply = "550 Not you\r\n"},
     nullptr,
     {},
     {Connect, Connect},
     Lines{": Authentication failed!", ": Disconnected", AnnFailed, Reason("Authentication failed"),
           ": Connected", ": Sending message...", ": Success", ": Disconnected"}},
    {"EmptyAnswerForAnInvalidHost",
     {},
     [](Lines& control, const TempDir&) { control[0] = "no-such-host.invalid"; },
     {"", std::nullopt},
     // The empty host is tried, found invalid again for the next mail, and cancelled.
     {Connect, NewHost, Connect, NewHost},
     Lines{AnnFailed, Reason("no host name given"), BobFailed, Reason("no host name given")}},
    {"LogCannotBeCreated",
     {},
     [](Lines&, const TempDir& dir) {
       std::filesystem::create_directory(dir.File("Farnpost.OUT"));
     },
     {},
     // The close has no file to close: neither was ever opened.
     {{"Information", "Information", "Input/Output Error 21 creating Output File"},
      {"Error", Title, "I/O error 103."}},
     std::nullopt},
};

class HandlerLinesTest : public AppTest, public testing::WithParamInterface<HandlerCase> {};

TEST_P(HandlerLinesTest, BoxesLogLinesAndTheMailAfter) {
  const HandlerCase& c = GetParam();
  if (!c.inputAnswers.empty()) {
    SKIP_UNLESS_LOOPBACK_ONLY("a DNS query for no-such-host.invalid");
  }
  FakeSmtpServer server(c.server);
  Lines control = Settings("127.0.0.1", server.Port());
  control.insert(control.end(), {"ann@example.org", "bob@example.org"});
  if (c.prepare) c.prepare(control, dir);
  WriteControlFile(control);
  dialogs.InputAnswers = c.inputAnswers;
  std::vector<std::size_t> logAtBox;
  dialogs.OnDialog = [&](const DialogCall& call) {
    if (call.Kind == "Message") logAtBox.push_back(LogLines().size());
  };

  Start();
  // An empty answer becomes the host.
  if (!c.inputAnswers.empty()) {
    EXPECT_EQ(Form().KVSMTP1->Host, "");
  }
  ASSERT_TRUE(Close());

  EXPECT_EQ(dialogs.Calls, c.dialogs);
  if (!c.log) {
    EXPECT_TRUE(std::filesystem::is_directory(dir.File("Farnpost.OUT")));
    EXPECT_TRUE(server.Commands().empty());
    return;
  }
  Lines log = LogLines();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front(), LogHeader());
  log.erase(log.begin());
  Lines expected = *c.log;
  expected.push_back(": ***** END OF LOG-FILE *****");
  for (auto& line : expected)
    if (const auto at = line.find("{port}"); at != std::string::npos)
      line.replace(at, 6, control[1]);
  EXPECT_EQ(log, expected);
  if (c.lineAfterBox) {
    for (const std::size_t at : logAtBox) {
      ASSERT_LT(at, log.size() + 1);
      EXPECT_EQ(log[at - 1], c.lineAfterBox); // at counts the header line
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Handlers, HandlerLinesTest, testing::ValuesIn(Cases),
                         [](const testing::TestParamInfo<HandlerCase>& info) {
                           return std::string(info.param.name);
                         });

// An exception that escapes a timer's handler is shown in the error box, and
// the timer goes on ticking.
class TimerErrorTest : public AppTest {};

TEST_F(TimerErrorTest, AnExceptionEscapingATimerIsShownInTheErrorBox) {
  Form();
  TThreadTimer timer(nullptr);
  int ticks = 0;
  timer.SetInterval(1);
  timer.SetOnTimer([&](TObject*) {
    if (++ticks == 1) throw ESockError("Host Lookup Timed Out");
  });
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ticks < 3 && std::chrono::steady_clock::now() < end)
    platform::WaitTurn();
  timer.SetEnabled(false);
  EXPECT_GE(ticks, 3);
  EXPECT_EQ(dialogs.Calls, (Calls{{"Error", Title, "Host Lookup Timed Out."}}));
  EXPECT_TRUE(Form().isVisible());
}

} // namespace
