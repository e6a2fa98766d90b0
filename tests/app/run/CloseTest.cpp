// Closing the window: the close sequence, and close requests that meet a
// run waiting for the server or a connection that is already gone.
#include "platform/EventLoop.h"
#include "platform/Signals.h"
#include "platform/SysUtils.h"
#include "tests/app/AppTesting.h"
#include "tests/support/FakeSmtpServer.h"

#include <algorithm>
#include <csignal>
#include <functional>

namespace {

using Lines = std::vector<std::string>;
using Fault = FakeSmtpServer::Fault;

const Lines Recipients = {"ann@example.org", "bob@example.org", "carol@example.org"};

bool LastCommandIs(const FakeSmtpServer& server, const std::string& command) {
  const Lines commands = server.Commands();
  return !commands.empty() && commands.back() == command;
}

class CloseTest : public AppTest {
protected:
  void WriteRun(int port) {
    Lines control = Settings("127.0.0.1", port);
    control.insert(control.end(), Recipients.begin(), Recipients.end());
    WriteControlFile(control);
  }
  // The log without its header line.
  Lines LogBody() const {
    Lines lines = LogLines();
    if (!lines.empty()) lines.erase(lines.begin());
    return lines;
  }
};

// Files this program never opened are not closed, and no error is shown
// for them; a close step that fails on an opened file still is (the full
// log disk of HostileRunTest).
TEST_F(CloseTest, WithoutARunNothingIsReported) {
  ASSERT_TRUE(Close());
  EXPECT_EQ(dialogs.Calls, std::vector<DialogCall>{});
  EXPECT_FALSE(LogExists());
}

TEST_F(CloseTest, DuringAWaitOnASilentServerEndsTheRunAndCloses) {
  const Lines failures = {": ---Failure Sending Mail to ann@example.org!---",
                          ": Reason: The run was stopped while this mail was being sent",
                          ": ---Failure Sending Mail to bob@example.org!---",
                          ": Reason: The run was stopped before this mail was sent",
                          ": ---Failure Sending Mail to carol@example.org!---",
                          ": Reason: The run was stopped before this mail was sent"};
  struct Case {
    const char* silentAt;
    // The run waits there for the server.
    std::function<bool(const FakeSmtpServer&, TForm1&)> waiting;
    Lines log;
  };
  const Case cases[] = {
      // Closed without QUIT: the server never greeted.
      {"greeting",
       [](const FakeSmtpServer& server, TForm1& form) {
         return server.Connections() == 1 && form.KVSMTP1->Connected();
       },
       {": Disconnected"}},
      // Closed with a QUIT that the close sequence stops waiting for.
      {"DATA",
       [](const FakeSmtpServer& server, TForm1&) { return LastCommandIs(server, "DATA"); },
       {": Connected", ": Sending message..."}},
  };
  for (const auto& [silentAt, waiting, start] : cases) {
    SCOPED_TRACE(silentAt);
    FakeSmtpServer::Options options{.FaultAt = silentAt, .FaultKind = Fault::Silent};
    if (std::string(silentAt) == "greeting") options.Greeting = "";
    FakeSmtpServer server(options);
    WriteRun(server.Port());
    // The user closes the window while the run waits for the server.
    When([&, waiting = waiting] { return waiting(server, Form()); }, [this] { Form().close(); });

    Start();
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitClosed(std::chrono::seconds(10)));
    // A hang guard, not a speed figure: the close must not wait on the server.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));

    Lines expected = start;
    expected.insert(expected.end(), failures.begin(), failures.end());
    if (expected.front() == ": Connected") expected.push_back(": Disconnected");
    expected.push_back(": ***** END OF LOG-FILE *****");
    EXPECT_EQ(LogBody(), expected);
    EXPECT_EQ(dialogs.Texts("Confirm").size(), 1u);
    ResetForm();
  }
}

TEST_F(CloseTest, AConnectionLostMidRunIsMadeAgainForTheNextMail) {
  // The server drops the connection while the second mail is under way.
  FakeSmtpServer server({.FaultAt = "MAIL", .FaultOn = 2, .FaultKind = Fault::Close});
  WriteRun(server.Port());

  Start();
  ASSERT_TRUE(Close());

  EXPECT_EQ(LogBody(),
            (Lines{": Connected", ": Sending message...", ": Success", ": Sending message...",
                   ": Disconnected", ": ---Failure Sending Mail to bob@example.org!---",
                   ": Reason: Connection lost", ": Connected", ": Sending message...", ": Success",
                   ": Disconnected", ": ***** END OF LOG-FILE *****"}));
  EXPECT_EQ(server.Messages().size(), 2u);
  EXPECT_EQ(server.Connections(), 2);
}

TEST_F(CloseTest, AConnectionGoneBeforeTheCloseNeedsNoQuit) {
  struct Case {
    const char* how;
    FakeSmtpServer::Options server;
    bool quitSent;
  };
  const Case cases[] = {
      // An idle time-out of the server's: the close finds the connection gone
      // and its "Disconnected" line already in the log.
      {"closed by the server after the last mail's 250",
       {.FaultAt = "accepted", .FaultOn = 3, .FaultKind = Fault::Close},
       false},
      {"closed by the server on QUIT, without a reply",
       {.FaultAt = "QUIT", .FaultKind = Fault::Close},
       true},
  };
  for (const auto& [how, options, quitSent] : cases) {
    SCOPED_TRACE(how);
    FakeSmtpServer server(options);
    WriteRun(server.Port());
    Start();
    if (!quitSent) {
      ASSERT_TRUE(PumpUntil([this] { return !Form().KVSMTP1->Connected(); }));
    }

    ASSERT_TRUE(Close());

    const Lines log = LogBody();
    EXPECT_EQ(std::count(log.begin(), log.end(), ": Disconnected"), 1)
        << testing::PrintToString(log);
    EXPECT_EQ(std::count(log.begin(), log.end(), ": Success"), 3);
    EXPECT_EQ(log.back(), ": ***** END OF LOG-FILE *****");
    EXPECT_EQ(log[log.size() - 2], ": Disconnected");
    const Lines commands = server.Commands();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "QUIT"), quitSent ? 1 : 0);
    EXPECT_EQ(dialogs.Texts("Error"), Lines{});
    ResetForm();
  }
}

TEST_F(CloseTest, ARefusedQuitIsShownAndTheNextCloseSucceeds) {
  FakeSmtpServer server({.Replies = {{"QUIT", "500 Not now\r\n"}}});
  WriteRun(server.Port());
  Start();

  EXPECT_FALSE(Close(std::chrono::milliseconds(500)));
  EXPECT_EQ(dialogs.Calls.back(), (DialogCall{"Error", "Farnpost Vers.1.0", "500 Not now\r\n"}));
  EXPECT_EQ(LogBody().back(), ": Disconnected");

  ASSERT_TRUE(Close());
  EXPECT_EQ(LogBody().back(), ": ***** END OF LOG-FILE *****");
  int quits = 0;
  for (const auto& command : server.Commands())
    quits += command == "QUIT";
  EXPECT_EQ(quits, 1);
}

TEST_F(CloseTest, ATerminationSignalRunsTheCloseSequence) {
  FakeSmtpServer server({.FaultAt = "DATA", .FaultKind = Fault::Silent});
  WriteRun(server.Port());
  platform::TerminationSignals watch([this] { Form().CloseForTermination(); });
  // The signal arrives while the run waits for the server's answer to DATA.
  When([&] { return LastCommandIs(server, "DATA"); }, [] { std::raise(SIGTERM); });

  Start();
  ASSERT_TRUE(WaitClosed());

  EXPECT_EQ(LogBody(), (Lines{": Connected", ": Sending message...",
                              ": ---Failure Sending Mail to ann@example.org!---",
                              ": Reason: The run was stopped while this mail was being sent",
                              ": ---Failure Sending Mail to bob@example.org!---",
                              ": Reason: The run was stopped before this mail was sent",
                              ": ---Failure Sending Mail to carol@example.org!---",
                              ": Reason: The run was stopped before this mail was sent",
                              ": Disconnected", ": ***** END OF LOG-FILE *****"}));
  EXPECT_EQ(dialogs.Texts("Confirm").size(), 1u); // nothing asked after the signal
  // The summary says that the run did not come to its end by itself.
  const Lines log = AllLogLines();
  EXPECT_NE(std::find(log.begin(), log.end(),
                      ": Run stopped: 0 sent, 0 failed, 0 files not found, 3 not sent; Start! "
                      "offers to send the rest"),
            log.end());
}

TEST_F(CloseTest, ATerminationSignalWithoutARunShowsNoDialog) {
  TForm1& form = Form();
  platform::TerminationSignals watch([&form] { form.CloseForTermination(); });
  std::raise(SIGHUP);
  ASSERT_TRUE(WaitClosed());
  EXPECT_TRUE(dialogs.Calls.empty());
}

} // namespace
