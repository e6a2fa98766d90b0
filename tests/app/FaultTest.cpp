// Fault injection through the window: a run of three mails against a fake
// server that misbehaves at one point of the dialogue. Whatever the fault,
// every mail ends with exactly one outcome line, "Success" exactly for the
// mails whose end of data the server accepted, no wait outlives the user's
// close request, and the close sequence ends the log.
#include "platform/EventLoop.h"
#include "tests/app/AppTesting.h"
#include "tests/support/FakeSmtpServer.h"

#include <QTimer>
#include <algorithm>
#include <chrono>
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
    {"AcceptsTheTextWithoutDigits",
     {.FaultAt = ".", .FaultOn = 2, .FaultKind = Fault::Answer, .FaultReply = "Queued\r\n"},
     "SSS"},
    {"AnswersWithALineOfAMegabyte",
     {.FaultAt = ".", .FaultKind = Fault::Answer, .FaultReply = Megabyte()},
     "SSS"},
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
// code below 400 (a reply without digits reads as 0).
std::set<std::string> AcceptedRecipients(const FakeSmtpServer& server) {
  std::set<std::string> accepted;
  for (const auto& delivery : server.Deliveries()) {
    if (delivery.Reply.empty()) continue;
    const std::size_t digits = delivery.Reply.find_first_not_of("0123456789");
    if (digits != 0 && std::stoi(delivery.Reply.substr(0, std::min<std::size_t>(digits, 9))) >= 400)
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

INSTANTIATE_TEST_SUITE_P(Faults, FaultTest, testing::ValuesIn(Cases),
                         [](const testing::TestParamInfo<FaultCase>& info) {
                           return std::string(info.param.name);
                         });

} // namespace
