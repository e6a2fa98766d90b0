// Fault injection through the window: a run of three mails against a fake
// server that misbehaves at one point of the dialogue. Whatever the fault,
// every mail ends with exactly one outcome line, "Success" exactly for the
// mails whose end of data the server answered with a 2xx line, the mails
// after a lost connection go out over a new one, no wait outlives the
// user's close request, and the close sequence ends the log.
#include "platform/EventLoop.h"
#include "tests/app/AppTesting.h"
#include "tests/support/FakeSmtpServer.h"

#include <QTimer>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <set>

namespace {

using Lines = std::vector<std::string>;
using Fault = FakeSmtpServer::Fault;
using namespace std::chrono_literals;

const Lines Recipients = {"ann@example.org", "bob@example.org", "carol@example.org"};

struct FaultCase {
  const char* name;
  FakeSmtpServer::Options server;
  // One letter per mail: S for its "Success" line, F for its failure line.
  const char* outcomes;
  // The user asks to close once the server has seen this command twice.
  const char* closeAfter = nullptr;
};

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    platform::WaitTurn();
  }
  return true;
}

std::string Megabyte() {
  return "250 " + std::string(1 << 20, 'x') + "\r\n";
}

const FaultCase Cases[] = {
    {"ClosesAfterTheGreeting", {.FaultAt = "greeting", .FaultKind = Fault::Close}, "FSS"},
    {"ClosesAfterHelo", {.FaultAt = "HELO", .FaultKind = Fault::Close}, "FSS"},
    {"ClosesAfterMail", {.FaultAt = "MAIL", .FaultKind = Fault::Close}, "FSS"},
    {"ClosesAfterRcpt", {.FaultAt = "RCPT", .FaultOn = 2, .FaultKind = Fault::Close}, "SFS"},
    {"ClosesAfterData", {.FaultAt = "DATA", .FaultKind = Fault::Close}, "FSS"},
    {"ClosesInTheMessageText", {.FaultAt = "text", .FaultOn = 3, .FaultKind = Fault::Close}, "SSF"},
    {"ClosesBeforeTheEndOfDataReply", {.FaultAt = ".", .FaultKind = Fault::Close}, "FSS"},
    {"ResetsAfterData", {.FaultAt = "DATA", .FaultOn = 2, .FaultKind = Fault::Reset}, "SFS"},
    {"ResetsBeforeTheEndOfDataReply", {.FaultAt = ".", .FaultKind = Fault::Reset}, "FSS"},
    {"GreetsWithoutDigits",
     {.FaultAt = "greeting", .FaultKind = Fault::Answer, .FaultReply = "Welcome\r\n"},
     "SSS"},
    {"AnswersTheTextWithoutDigits",
     {.FaultAt = ".", .FaultOn = 2, .FaultKind = Fault::Answer, .FaultReply = "Queued\r\n"},
     "SFS"},
    {"AnswersTheTextWithASecondGoAhead",
     {.FaultAt = ".", .FaultKind = Fault::Answer, .FaultReply = "354 go on\r\n"},
     "FSS"},
    {"AnswersTheTextWith199",
     {.FaultAt = ".", .FaultOn = 3, .FaultKind = Fault::Answer, .FaultReply = "199 odd\r\n"},
     "SSF"},
    {"AcceptsTheTextWithBinaryJunk",
     {.FaultAt = ".",
      .FaultKind = Fault::Answer,
      .FaultReply = std::string("250\x01\xfe\x00\x80\r\n", 9)},
     "SSS"},
    {"AnswersWithALineOfAMegabyte",
     {.FaultAt = ".", .FaultKind = Fault::Answer, .FaultReply = Megabyte()},
     "FSS"},
    {"AnswersWithALineWithoutEnd", {.FaultAt = ".", .FaultKind = Fault::Endless}, "FSS"},
    {"ClosesAfterEachAcceptedMail",
     {.FaultAt = "accepted", .FaultOn = 0, .FaultKind = Fault::Close},
     "SSS"},
    {"EndsTheConnectionWith421AfterAMail",
     {.FaultAt = "accepted",
      .FaultKind = Fault::AnswerThenClose,
      .FaultReply = "421 4.4.2 timeout exceeded\r\n"},
     "SSS"},
    {"ResetsInTheTextOfMail2", {.FaultAt = "text", .FaultOn = 2, .FaultKind = Fault::Reset}, "SFS"},
    {"Answers421ToTheSecondMailAndCloses",
     {.FaultAt = "MAIL",
      .FaultOn = 2,
      .FaultKind = Fault::AnswerThenClose,
      .FaultReply = "421 Too many messages\r\n"},
     "SFS"},
    {"GreetsTwiceAndRefusesTheFirstText",
     {.Greeting = "220 fake.localhost ready\r\n220 again\r\n",
      .FaultAt = ".",
      .FaultKind = Fault::Answer,
      .FaultReply = "554 5.7.1 rejected\r\n"},
     "FSS"},
    {"RefusesTheTextInTwoLines",
     {.FaultAt = ".", .FaultKind = Fault::Answer, .FaultReply = "554-Rejected\r\n554 Spam\r\n"},
     "FSS"},
    {"AcceptsRecipientsInTwoLinesAndRefusesEveryText",
     {.Replies = {{"RCPT", "250-Recipient\r\n250 fine\r\n"}, {".", "554 Rejected\r\n"}}},
     "FFF"},
    {"SendsEveryReplyInOneBytePieces", {.OneBytePieces = true}, "SSS"},
    {"NeverAnswersData",
     {.FaultAt = "DATA", .FaultOn = 2, .FaultKind = Fault::Silent},
     "SFF",
     "DATA"},
};

void PrintTo(const FaultCase& c, std::ostream* out) {
  *out << c.name;
}

class FaultTest : public AppTest, public testing::WithParamInterface<FaultCase> {
protected:
  // One outcome per mail in log order: "S", or "F" with the recipient named.
  Lines Outcomes() const {
    Lines outcomes;
    for (const auto& line : LogLines()) {
      if (line == ": Success") outcomes.push_back("S");
      const std::string failure = ": ---Failure Sending Mail to ";
      if (line.rfind(failure, 0) == 0)
        outcomes.push_back("F " + line.substr(failure.size(), line.size() - failure.size() - 4));
    }
    return outcomes;
  }
};

// The recipients of the mails whose end of data the server answered with a
// 2xx line that a client can read (one over the line limit it cannot).
std::set<std::string> AcceptedRecipients(const FakeSmtpServer& server) {
  std::set<std::string> accepted;
  for (const auto& delivery : server.Deliveries()) {
    const std::string& reply = delivery.Reply;
    if (reply.size() < 3 || reply.find('\n') >= static_cast<std::size_t>(TLinkcore::LineLimit) ||
        reply[0] != '2' || !std::isdigit(static_cast<unsigned char>(reply[1])) ||
        !std::isdigit(static_cast<unsigned char>(reply[2])) ||
        (reply.size() > 3 && std::isdigit(static_cast<unsigned char>(reply[3]))))
      continue;
    for (const auto& recipient : Recipients)
      if (delivery.Text.find("To: " + recipient + "\r\n") != std::string::npos)
        accepted.insert(recipient);
  }
  return accepted;
}

TEST_P(FaultTest, EveryMailGetsExactlyItsOutcomeAndTheCloseEndsTheLog) {
  const FaultCase& c = GetParam();
  FakeSmtpServer server(c.server);
  Lines control = Settings("127.0.0.1", server.Port());
  control.insert(control.end(), Recipients.begin(), Recipients.end());
  WriteControlFile(control);

  QTimer closer;
  std::chrono::steady_clock::time_point asked;
  if (c.closeAfter) {
    // The user closes the window while the run waits on the silent server.
    QObject::connect(&closer, &QTimer::timeout, [&] {
      const auto commands = server.Commands();
      if (std::count(commands.begin(), commands.end(), c.closeAfter) < 2) return;
      closer.stop();
      asked = std::chrono::steady_clock::now();
      Form().close();
    });
    closer.start(10);
  }

  Start();

  if (c.closeAfter) {
    ASSERT_TRUE(WaitClosed(10s));
    // A hang guard, not a speed figure: the close must not wait on the server.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
  } else {
    ASSERT_TRUE(Close());
  }

  Lines expected;
  const std::set<std::string> accepted = AcceptedRecipients(server);
  for (std::size_t i = 0; i < Recipients.size(); ++i) {
    const bool success = c.outcomes[i] == 'S';
    expected.push_back(success ? "S" : "F " + Recipients[i]);
    EXPECT_EQ(accepted.count(Recipients[i]) == 1, success)
        << Recipients[i] << ": the server's acceptance and the log disagree";
  }
  EXPECT_EQ(Outcomes(), expected);
  EXPECT_EQ(LogLines().back(), ": ***** END OF LOG-FILE *****");
  EXPECT_EQ(dialogs.Texts("Error"), Lines{});
}

// The server ends the idle connection between two runs (as Postfix does
// after five idle minutes, with a 421 line): the second run asks to connect
// again, and its mail goes out over the new connection.
TEST_F(AppTest, ServerEndsTheIdleConnectionBetweenRuns) {
  FakeSmtpServer server({.FaultAt = "accepted",
                         .FaultKind = Fault::AnswerThenClose,
                         .FaultReply = "421 4.4.2 timeout exceeded\r\n"});
  Lines control = Settings("127.0.0.1", server.Port());
  control.push_back("ann@example.org");
  WriteControlFile(control);

  Start();
  // The window sits idle while the server ends the connection.
  ASSERT_TRUE(WaitUntil([&] { return !Form().KVSMTP1->Connected(); }));
  dialogs.ChooseAnswer = "Send it again";
  Start();
  ASSERT_TRUE(Close());

  Lines outcomes;
  for (const auto& line : LogLines())
    if (line == ": Success" || line.rfind(": ---Failure", 0) == 0) outcomes.push_back(line);
  EXPECT_EQ(outcomes, (Lines{": Success", ": Success"}));
  EXPECT_EQ(server.Connections(), 2);
  EXPECT_EQ(server.Messages().size(), 2u);
  // The second run sends the accepted mail again only once that is confirmed.
  std::vector<DialogCall> asked;
  for (const auto& call : dialogs.Calls)
    if (call.Kind == "Confirm" || call.Kind == "Choose") asked.push_back(call);
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0].Text, "Connection Required. Connect?");
  EXPECT_EQ(asked[1].Kind, "Choose");
  EXPECT_EQ(asked[1].Text.rfind("The mail of this control file was accepted in the run of ", 0), 0u)
      << asked[1].Text;
  EXPECT_EQ(asked[2].Text, "Connection Required. Connect?");
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultTest, testing::ValuesIn(Cases),
                         [](const testing::TestParamInfo<FaultCase>& info) {
                           return std::string(info.param.name);
                         });

} // namespace
