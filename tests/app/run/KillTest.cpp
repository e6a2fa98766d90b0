// A run killed (SIGKILL) in the middle: the log on disk must match, mail for
// mail, what the server stored. Only the one mail in flight may be stored
// without its "Success" line; no "Success" line may stand without its mail.
#include "tests/app/ProgramRun.h"
#include "tests/support/SmtpSink.h"
#include "tests/support/TempDir.h"

#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(KillTest, AKilledRunLosesNoMailItsLogReports) {
  constexpr int count = 100;
  SmtpSink sink;
  TempDir dir;
  std::string control = "127.0.0.1\r\n" + std::to_string(sink.Port()) +
                        "\r\ntester.localhost\r\nFarn Sender\r\nsender@example.org\r\nKill\r\n";
  const std::string attachment = dir.Write("a.bin", std::string(20000, 'a'));
  std::vector<std::string> recipients;
  for (int i = 0; i < count; ++i) {
    recipients.push_back("r" + std::to_string(i) + "@example.org");
    control += recipients.back() + "\r\n" + attachment + "\r\n";
  }
  dir.Write("Farnpost.IN", control);

  const pid_t pid = StartRunHelper(dir.Path());
  ASSERT_GT(pid, 0);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (sink.Mails().size() < 10 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(2ms);
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  // Every log line is whole: the time text, ": " and a text, ended by CR LF.
  const std::string log = ReadFile(dir.File("Farnpost.OUT"));
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.substr(log.size() - 2), "\r\n");
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    ASSERT_FALSE(line.empty() || line.back() != '\r') << line;
    line.pop_back();
    if (lines.empty()) {
      lines.push_back(line); // the header line
      continue;
    }
    const auto text = line.find(": ");
    ASSERT_NE(text, std::string::npos) << line;
    lines.push_back(line.substr(text));
  }
  std::size_t successes = 0;
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("Failure"), std::string::npos) << line;
    successes += line == ": Success";
  }

  const auto mails = sink.WaitForMails(successes + 1, 2s);
  RecordProperty("SuccessLines", static_cast<int>(successes));
  RecordProperty("StoredMails", static_cast<int>(mails.size()));
  ASSERT_GE(successes, 9u);
  ASSERT_LT(mails.size(), static_cast<std::size_t>(count)) << "the kill came after the run";
  EXPECT_GE(mails.size(), successes) << "a Success line without its mail";
  EXPECT_LE(mails.size(), successes + 1) << "more than the mail in flight unreported";
  for (std::size_t i = 0; i < mails.size(); ++i)
    EXPECT_EQ(mails[i].RcptTo, std::vector<std::string>{recipients[i]});
}

} // namespace
