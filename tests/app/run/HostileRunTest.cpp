// Faults a hostile tester found, through the real programs: farnpost-batch
// as a process in a folder of its own, and the window where it shares the
// fault. Each case looks at the mail after the fault too: a fault must not
// poison the rest of the run.
//
// A connect left half open, a server that trickles its replies, a log that
// is a symbolic link, a stop while an attachment is encoded or a preview is
// written, failure texts that name their cause, a mail whose recipients are
// all refused, an empty folder argument, a report that cannot be written,
// and a disk that fills up under the window.
#include "platform/EventLoop.h"
#include "platform/Signals.h"
#include "platform/SysUtils.h"
#include "tests/app/AppTesting.h"
#include "tests/app/ProgramRun.h"
#include "tests/support/FakeSmtpServer.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/SmallDisk.h"
#include "tests/support/SmtpSink.h"

#include <QTimer>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gmock/gmock.h>
#include <optional>
#include <regex>
#include <sstream>
#include <sys/mount.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
using Fault = FakeSmtpServer::Fault;
using Clock = std::chrono::steady_clock;
using S = ScriptedServer;

// The per-mail lines of farnpost-batch's output without what these faults
// leave alone: each mail's Message-ID, and the check's lines before the mails.
Lines MailLines(const std::string& out) {
  static const std::regex id(R"(; Message-ID: <[^<> ]+@[^<> ]+>)");
  Lines lines;
  for (const auto& line : TextLines(std::regex_replace(out, id, "")))
    if (line.rfind("check: ", 0) != 0) lines.push_back(line);
  return lines;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Waits until the condition holds or the limit has passed.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Sockets of this network namespace that are still trying to connect to the
// loopback port: what a connect attempt that was given up must not leave.
int ConnectsUnderWay(uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line); // the column names
  char remote[32];
  std::snprintf(remote, sizeof remote, "0100007F:%04X", port);
  int count = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, peer, state;
    fields >> slot >> local >> peer >> state;
    count += peer == remote && state == "02"; // SYN_SENT
  }
  return count;
}

// Whether a network namespace with only loopback can be made here; why not, if not.
std::optional<std::string> LoopbackOnlyNamespace() {
  const int status = std::system("unshare --net sh -c 'ip link set lo up' >/dev/null 2>&1");
  if (status == 0) return std::nullopt;
  return std::string("a network namespace with only loopback cannot be made here (unshare "
                     "--net needs root or CAP_SYS_ADMIN, and ip): a host name must not be "
                     "looked up where the query could leave the machine");
}

// farnpost-batch's outcome and how long it ran.
struct Outcome : ProgramOutcome {
  std::chrono::milliseconds Took{0};
};

// How farnpost-batch is started.
struct BatchStart {
  Lines Options;
  // Standard output: a file of the test's (empty), or this path (/dev/full),
  // or a pipe whose reader is gone ("pipe").
  std::string Out;
  bool InLoopbackNamespace = false;
  // Called with its process id while it runs.
  std::function<void(pid_t)> DuringRun;
};

class HostileRunTest : public AppTest {
protected:
  Outcome Batch(const BatchStart& start) {
    Lines argv;
    if (start.InLoopbackNamespace)
      argv = {"/usr/bin/unshare", "--net", "sh", "-c", "ip link set lo up && exec \"$0\" \"$@\""};
    argv.push_back(FARNPOST_BATCH);
    // Each fault here is met once; trying a mail again has tests of its own.
    argv.insert(argv.end(), {"--retries", "0"});
    // One mailing is sent again and again here, on purpose; a plain re-run's
    // refusal has tests of its own.
    if (std::find(start.Options.begin(), start.Options.end(), "--resume") == start.Options.end())
      argv.push_back("--send-again");
    argv.insert(argv.end(), start.Options.begin(), start.Options.end());
    const std::string out = output.File("out"), err = output.File("err");
    int reader[2] = {-1, -1};
    if (start.Out == "pipe") {
      EXPECT_EQ(::pipe(reader), 0);
      ::close(reader[0]); // nobody reads
    }
    const auto began = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int in = ::open("/dev/null", O_RDONLY);
      const int o = start.Out == "pipe" ? reader[1]
                    : start.Out.empty() ? ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)
                                        : ::open(start.Out.c_str(), O_WRONLY);
      const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(in, 0);
      ::dup2(o, 1);
      ::dup2(e, 2);
      // A reader that went away is met with EPIPE, as under a shell that ignores SIGPIPE.
      ::signal(SIGPIPE, SIG_IGN);
      std::vector<char*> args;
      for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    if (reader[1] >= 0) ::close(reader[1]);
    if (start.DuringRun) start.DuringRun(pid);
    Outcome outcome;
    outcome.Status = AwaitExit(pid, {}, 90s);
    outcome.Took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
    outcome.Out = start.Out.empty() ? ReadFile(out) : std::string();
    outcome.Err = ReadFile(err);
    return outcome;
  }

  void WriteRun(const std::string& host, int port, const Lines& recipients) {
    Lines control = Settings(host, port);
    control.insert(control.end(), recipients.begin(), recipients.end());
    WriteControlFile(control);
  }

  // The log after its header line, time texts taken off.
  Lines LogBody() const {
    Lines lines = LogLines();
    if (!lines.empty()) lines.erase(lines.begin());
    return lines;
  }

  bool LogHas(const std::string& text) const {
    return Contains(ReadFile(dir.File("Farnpost.OUT")), text);
  }

  // A file of zeros that takes no room on the disk.
  std::string Sparse(const std::string& name, std::uintmax_t size) const {
    const std::string path = dir.Write(name, "");
    std::filesystem::resize_file(path, size);
    return path;
  }

  TempDir output;
};

// --- Faults through farnpost-batch ---------------------------------------------

struct BatchFault {
  const char* name;
  FakeSmtpServer::Options server;
  Lines recipients;
  Lines options;
  // The lines on standard output, summary left out; {port} is the server's port.
  Lines out;
  int status;
  // What else the case looks at, with the server that served it.
  std::function<void(const FakeSmtpServer&, const Outcome&)> check;
  const char* host = "127.0.0.1";
  // No server listens: every connect is refused.
  bool refused = false;
  bool inLoopbackNamespace = false;
};

void PrintTo(const BatchFault& c, std::ostream* out) {
  *out << c.name;
}

const Lines Three = {"ann@example.org", "bob@example.org", "carol@example.org"};
const Lines Two = {"ann@example.org", "bob@example.org"};

const BatchFault BatchFaults[] = {
    // The first connect outlasts the limit while the server's listen queue
    // is full: the run waits once and connects again; once the queue opens,
    // every mail goes out over one new connection, and nothing of the
    // abandoned attempt connects.
    {"AConnectLeftUnansweredLeavesNoSocketBehind",
     {.FullFor = 3000ms},
     Three,
     {"--timeout", "2", "--retries", "1", "--retry-waits", "2"},
     {"[1/3] ann@example.org  sent", "[2/3] bob@example.org  sent",
      "[3/3] carol@example.org  sent"},
     0,
     [](const FakeSmtpServer& server, const Outcome& outcome) {
       EXPECT_EQ(server.Connections(), 1);
       EXPECT_EQ(server.Messages().size(), 3u);
       EXPECT_NE(outcome.Err.find("(retry 1 of 1 of the connection): cannot connect to "),
                 std::string::npos)
           << outcome.Err;
       EXPECT_NE(outcome.Err.find(": no answer within 2 seconds"), std::string::npos)
           << outcome.Err;
     }},
    // A greeting that comes a byte a second never comes whole within the
    // limit, however busy the server looks.
    {"AGreetingTrickledOutIsTimedOut",
     {.FaultAt = "greeting", .FaultKind = Fault::Trickle},
     Two,
     {"--timeout", "2"},
     {"[1/2] ann@example.org  failed: Timed out waiting for the server after 2 seconds",
      "[2/2] bob@example.org  sent"},
     1,
     [](const FakeSmtpServer& server, const Outcome& outcome) {
       EXPECT_EQ(server.Connections(), 2);
       EXPECT_LT(outcome.Took, 26s) << "the whole greeting was waited for";
     }},
    // A reply that arrives slowly but whole within the limit is taken.
    {"AReplyTrickledOutWithinTheLimitIsTaken",
     {.FaultAt = ".", .FaultKind = Fault::Trickle, .TrickleEvery = 100ms},
     Two,
     {"--timeout", "3"},
     {"[1/2] ann@example.org  sent", "[2/2] bob@example.org  sent"},
     0,
     [](const FakeSmtpServer& server, const Outcome&) { EXPECT_EQ(server.Messages().size(), 2u); }},
    // The server says nothing while a message of several MB streams to it
    // for longer than the limit: what it takes keeps the wait going.
    {"ASlowUploadIsNotCut",
     {.TextBytesPerSecond = 2 << 20},
     {"ann@example.org", "big", "bob@example.org"},
     {"--timeout", "1"},
     {"[1/2] ann@example.org  sent", "[2/2] bob@example.org  sent"},
     0,
     [](const FakeSmtpServer& server, const Outcome& outcome) {
       EXPECT_EQ(server.Messages().size(), 2u);
       // Else the case did not test what it says.
       EXPECT_GE(outcome.Took, 2s);
     }},
    {"EveryRecipientRefusedSendsNoData",
     {.LineReplies = {{"RCPT TO:<ann@example.org>",
                       "550 5.1.1 <ann@example.org>: no such user\r\n"}}},
     Two,
     {},
     {"[1/2] ann@example.org  failed: 550 5.1.1 <ann@example.org>: no such user",
      "[2/2] bob@example.org  sent"},
     1,
     [](const FakeSmtpServer& server, const Outcome& outcome) {
       EXPECT_EQ(
           server.Commands(),
           (Lines{"HELO tester.localhost", "RSET", "MAIL FROM:<sender@example.org>",
                  "RCPT TO:<ann@example.org>", "RSET", "RSET", "MAIL FROM:<sender@example.org>",
                  "RCPT TO:<bob@example.org>", "DATA", "QUIT"}));
       EXPECT_EQ(TextLines(outcome.Err),
                 Lines{"farnpost-batch: Recipient \"ann@example.org\" not found"});
     }},
    // A server that is too busy says so in its greeting and closes: its
    // reply, code and text, is the reason (in the line, the log and the
    // report), not the connection it ended; the next mail connects anew.
    {"AGreetingOf421IsTheReason",
     {.FaultAt = "greeting",
      .FaultKind = Fault::AnswerThenClose,
      .FaultReply = "421 4.3.2 Too busy, come back later\r\n"},
     Two,
     {"--report", "report.jsonl"},
     {"[1/2] ann@example.org  failed: 421 4.3.2 Too busy, come back later",
      "[2/2] bob@example.org  sent"},
     1,
     [](const FakeSmtpServer& server, const Outcome&) {
       EXPECT_EQ(server.Connections(), 2);
       const std::string report = ReadFile("report.jsonl");
       EXPECT_TRUE(Contains(report, R"("state":"failed","attempts":1,"code":421,)"
                                    R"("reply":"421 4.3.2 Too busy, come back later")"))
           << report;
     }},
    // What a server says goes into the terminal's lines and the log, where
    // a control character could rewrite the screen or forge a line.
    {"AReplyWithControlCharactersIsShownHarmless",
     {.LineReplies = {{"RCPT TO:<ann@example.org>", "550 \x1b]0;owned\x07 no\rUser\r\n"}}},
     Two,
     {},
     {"[1/2] ann@example.org  failed: 550 \\x1b]0;owned\\x07 no\\x0dUser",
      "[2/2] bob@example.org  sent"},
     1},
};

class BatchFaultTest : public HostileRunTest, public testing::WithParamInterface<BatchFault> {};

TEST_P(BatchFaultTest, TheFaultyMailSaysWhyAndTheMailAfterGoesOn) {
  const BatchFault& c = GetParam();
  if (c.inLoopbackNamespace) {
    if (const auto why = LoopbackOnlyNamespace()) GTEST_SKIP() << *why;
  }
  FakeSmtpServer server(c.server);
  const int port = c.refused ? RefusedLoopbackPort() : server.Port();
  Lines recipients = c.recipients;
  for (auto& line : recipients)
    if (line == "big") line = dir.Write("big.bin", std::string(6 << 20, 'x'));
  WriteRun(c.host, port, recipients);

  const Outcome batch = Batch({.Options = c.options, .InLoopbackNamespace = c.inLoopbackNamespace});

  EXPECT_EQ(batch.Status, c.status) << batch.Err;
  Lines out = MailLines(batch.Out);
  ASSERT_EQ(out.size(), c.out.size() + 1) << batch.Out;
  for (std::size_t i = 0; i < c.out.size(); ++i) {
    std::string expected = c.out[i];
    if (const auto at = expected.find("{port}"); at != std::string::npos)
      expected.replace(at, 6, std::to_string(port));
    // A trailing * takes any end: the system's words for the reason.
    if (expected.back() == '*') {
      expected.pop_back();
      EXPECT_EQ(out[i].substr(0, expected.size()), expected);
    } else {
      EXPECT_EQ(out[i], expected);
    }
    // The log gives the same reason, on the line after the failure line.
    const std::string failed = "  failed: ";
    if (const auto at = expected.find(failed); at != std::string::npos) {
      const Lines log = LogBody();
      const std::string reason = ": Reason: " + expected.substr(at + failed.size());
      EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string& line) {
        return line.rfind(reason, 0) == 0;
      })) << reason;
    }
  }
  EXPECT_EQ(out.back().find(" mails: "), 1u) << out.back();
  if (c.check) c.check(server, batch);
}

INSTANTIATE_TEST_SUITE_P(Faults, BatchFaultTest, testing::ValuesIn(BatchFaults),
                         [](const testing::TestParamInfo<BatchFault>& info) {
                           return std::string(info.param.name);
                         });

// A connection that fails fails for the whole run, not mail by mail: a
// host name that does not resolve ends the run at once, and a refused
// connect is tried again after the run's waits, once for all the mails.
TEST_F(HostileRunTest, AFailedConnectionEndsTheRunNotEachMail) {
  const auto everyMailNotSent = [](const Outcome& batch, const std::string& why) {
    const Lines out = MailLines(batch.Out);
    ASSERT_EQ(out.size(), 4u) << batch.Out;
    for (std::size_t i = 0; i < 3; ++i)
      EXPECT_THAT(out[i], testing::StartsWith("[" + std::to_string(i + 1) + "/3] " + Three[i] +
                                              "  not sent: " + why));
    EXPECT_EQ(out[3], "3 mails: 0 sent, 0 failed, 3 not sent; --resume sends the rest; log: "
                      "Farnpost.OUT");
  };
  const auto count = [](const Lines& lines, const std::string& part) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& line) { return line.rfind(part, 0) == 0; });
  };
  std::filesystem::remove(dir.File("Farnpost.OUT"));
  const Lines waits = {"--retries", "2", "--retry-waits", "1,1"};
  {
    SCOPED_TRACE("a refused connect");
    const uint16_t port = RefusedLoopbackPort();
    WriteRun("127.0.0.1", port, Three);
    const Outcome batch = Batch({.Options = waits});
    EXPECT_EQ(batch.Status, 4) << batch.Err;
    const std::string cause = "cannot connect to 127.0.0.1 port " + std::to_string(port);
    everyMailNotSent(batch, "no connection after 3 tries (" + cause);
    const Lines log = LogBody();
    // Three tries and two waits for the run, not for each of its mails.
    EXPECT_EQ(count(log, ": ---Connection Failed---"), 3);
    EXPECT_EQ(count(log, ": Connecting again in 1 s (retry "), 2);
    EXPECT_EQ(count(TextLines(batch.Err), "farnpost-batch: no connection after 3 tries (" + cause),
              1)
        << batch.Err;
  }
  std::filesystem::remove(dir.File("Farnpost.OUT"));
  {
    SCOPED_TRACE("a server that comes up during the waits");
    const uint16_t port = RefusedLoopbackPort();
    WriteRun("127.0.0.1", port, Three);
    std::optional<SmtpSink> sink;
    // The second wait outlasts the server's start.
    const Outcome batch =
        Batch({.Options = {"--retries", "2", "--retry-waits", "1,5"}, .DuringRun = [&](pid_t) {
                 ASSERT_TRUE(WaitFor([&] { return LogHas("Connecting again"); }));
                 sink.emplace(SinkOptions{.Port = port});
               }});
    EXPECT_EQ(batch.Status, 0) << batch.Err;
    ASSERT_TRUE(sink);
    const auto mails = sink->WaitForMails(3);
    ASSERT_EQ(mails.size(), 3u);
    Lines to;
    for (const auto& mail : mails)
      to.insert(to.end(), mail.RcptTo.begin(), mail.RcptTo.end());
    std::sort(to.begin(), to.end());
    EXPECT_EQ(to, Three);
    EXPECT_EQ(MailLines(batch.Out).back(), "3 mails: 3 sent, 0 failed; log: Farnpost.OUT");
  }
  std::filesystem::remove(dir.File("Farnpost.OUT"));
  {
    SCOPED_TRACE("a host name that does not resolve");
    if (const auto why = LoopbackOnlyNamespace()) GTEST_SKIP() << *why;
    WriteRun("mail.example.invalid", 25, Three);
    const Outcome batch =
        Batch({.Options = {"--retries", "2", "--retry-waits", "60"}, .InLoopbackNamespace = true});
    EXPECT_EQ(batch.Status, 4) << batch.Err;
    const std::string why = "host not found: mail.example.invalid (line 1 of Farnpost.IN)";
    everyMailNotSent(batch, why);
    // Said once, whatever the number of mails; no retry waited.
    const Lines err = TextLines(batch.Err);
    ASSERT_EQ(err.size(), 1u) << batch.Err;
    EXPECT_THAT(err[0], testing::StartsWith("farnpost-batch: " + why));
    EXPECT_THAT(err[0], testing::EndsWith("; nothing was sent"));
    const Lines log = LogBody();
    EXPECT_EQ(count(log, ": " + why), 1);
    EXPECT_EQ(count(log, ": Connecting again"), 0);
    EXPECT_LT(batch.Took, 30s);
  }
}

// Ctrl-C or a SIGTERM during the run's wait before it connects again ends
// the wait at once, however long it was to be: the mail it waited with and
// the mails after it are not sent, and the log is closed. (The window never
// waits there: it tells the failed connection and goes on.)
TEST_F(HostileRunTest, AStopEndsTheWaitBeforeConnectingAgain) {
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal == SIGINT ? "SIGINT" : "SIGTERM");
    std::filesystem::remove(dir.File("Farnpost.OUT"));
    WriteRun("127.0.0.1", RefusedLoopbackPort(), Three);
    // A wait far beyond the test's limit on the program (a stop that went
    // unheard would fail it there).
    const Outcome batch =
        Batch({.Options = {"--retries", "1", "--retry-waits", "3600"}, .DuringRun = [&](pid_t pid) {
                 ASSERT_TRUE(WaitFor([&] { return LogHas("Connecting again"); }));
                 ::kill(pid, signal);
               }});
    const Lines out = MailLines(batch.Out);
    ASSERT_EQ(out.size(), 4u) << batch.Out << batch.Err;
    for (std::size_t i = 0; i < 3; ++i)
      EXPECT_EQ(out[i], "[" + std::to_string(i + 1) + "/3] " + Three[i] +
                            "  not sent: The run was stopped before this mail was sent");
    const Lines log = LogBody();
    EXPECT_EQ(std::count(log.begin(), log.end(), ": ---Connection Failed---"), 1);
    EXPECT_EQ(log.back(), ": ***** END OF LOG-FILE *****");
  }
}

// The limit is a lower bound on the wait too: a silent server is waited for
// the whole time the user set, not a fraction of it.
TEST_F(HostileRunTest, ASilentServerIsWaitedForTheWholeLimit) {
  FakeSmtpServer server({.FaultAt = ".", .FaultKind = Fault::Silent});
  WriteRun("127.0.0.1", server.Port(), Two);
  Clock::time_point textEnded, failed;

  const Outcome batch = Batch({.Options = {"--timeout", "2"}, .DuringRun = [&](pid_t) {
                                 ASSERT_TRUE(WaitFor([&] { return !server.Deliveries().empty(); }));
                                 textEnded = Clock::now();
                                 ASSERT_TRUE(WaitFor([&] { return LogHas("Reason: Timed out"); }));
                                 failed = Clock::now();
                               }});

  EXPECT_GE(failed - textEnded, 1950ms);
  EXPECT_EQ(
      MailLines(batch.Out),
      (Lines{"[1/2] ann@example.org  unknown: no answer to its end of data: Timed out waiting for "
             "the server after 2 seconds (not tried again: the server may have taken it)",
             "[2/2] bob@example.org  sent",
             "2 mails: 1 sent, 0 failed, 1 unknown; log: Farnpost.OUT"}));
  EXPECT_EQ(server.Messages().size(), 1u);
}

// A mail whose end of data went out and got no answer may be in the
// server's queue: however many tries are allowed, it is not sent again in
// the run, and a resume names it instead of sending it.
TEST_F(HostileRunTest, AnEndOfDataWithoutAnAnswerIsNeverSentAgain) {
  struct Case {
    const char* name;
    Fault kind;
    Lines options;
    std::string reason;
  };
  const Case cases[] = {
      {"the connection ended", Fault::Close, {}, "Connection lost"},
      {"the wait outlasted its limit",
       Fault::Silent,
       {"--timeout", "1"},
       "Timed out waiting for the server after 1 second"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir.File("Farnpost.JNL"));
    FakeSmtpServer server({.FaultAt = ".", .FaultKind = c.kind});
    WriteRun("127.0.0.1", server.Port(), Two);
    Lines options = {"--retries", "3", "--retry-waits", "0"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    const Outcome batch = Batch({.Options = options});
    EXPECT_EQ(batch.Status, 1);
    const Lines out = MailLines(batch.Out);
    ASSERT_EQ(out.size(), 3u) << batch.Out;
    // The terminal says "unknown", as the report and the journal do.
    EXPECT_THAT(out[0], testing::StartsWith("[1/2] ann@example.org  unknown: no answer to its end "
                                            "of data: " +
                                            c.reason));
    EXPECT_EQ(out[1], "[2/2] bob@example.org  sent");
    EXPECT_EQ(server.Deliveries().size(), 2u); // one end of data for each
    EXPECT_TRUE(LogHas(": Not tried again: the server may have taken the mail"));
    const Lines journal = TextLines(ReadFile(dir.File("Farnpost.JNL")));
    const auto last = std::find_if(journal.rbegin(), journal.rend(), [](const std::string& line) {
      return Contains(line, "\tann@example.org\t");
    });
    ASSERT_NE(last, journal.rend());
    EXPECT_TRUE(Contains(*last, "\tsending\t")) << *last;
    EXPECT_TRUE(Contains(*last, "no answer to its end of data: " + c.reason)) << *last;

    const Outcome resume = Batch({.Options = {"--resume"}});
    EXPECT_EQ(resume.Status, 1);
    EXPECT_THAT(MailLines(resume.Out)[0],
                testing::StartsWith("[1/2] ann@example.org  unknown: cut off while it was being "
                                    "sent at "));
    EXPECT_EQ(server.Deliveries().size(), 2u);
  }
}

// Pipelining and CHUNKING, with faults a real server can show: every
// recipient refused and DATA answered 354 all the same, every recipient
// refused under CHUNKING (whose last chunk has gone out before the replies
// come), and a connection kept from the last mail that the server drops
// after storing the mail, before its reply. A mail the server cannot have
// taken fails with its refusal; one it may have taken is unknown, sent
// once and not again; the mail after each goes out.
TEST_F(HostileRunTest, PipelinedMailsAreToldAsWhatTheServerMayHaveDone) {
  const std::string greeting = "220 server.test ESMTP\r\n";
  const std::string pipelining = "250-server.test\r\n250 PIPELINING\r\n";
  const std::string chunking = "250-server.test\r\n250-PIPELINING\r\n250 CHUNKING\r\n";
  const std::string refused = "250 sender\r\n550 5.1.1 <ann@example.org>: no such user\r\n";
  const auto session = [&](const std::string& ehlo, std::vector<S::Step> mails) {
    std::vector<S::Step> steps = {S::Send(greeting), S::ExpectLine(), S::Send(ehlo)};
    steps.insert(steps.end(), mails.begin(), mails.end());
    steps.insert(steps.end(), {S::ExpectLine(), S::Send("221 bye\r\n")});
    return steps;
  };
  const std::vector<S::Step> dataAccepted = {
      S::ReadUntil("DATA\r\n"), S::Send("250 sender\r\n250 recipient\r\n354 go ahead\r\n"),
      S::ReadUntil("\r\n.\r\n"), S::Send("250 queued\r\n")};
  const auto chunkAccepted = [](const std::string& first) {
    return std::vector<S::Step>{
        S::ReadUntil("BDAT 0 LAST\r\n"),
        S::Send(first + "250 sender\r\n250 recipient\r\n250 chunk\r\n250 queued\r\n")};
  };
  struct Case {
    const char* name;
    std::vector<std::vector<S::Step>> sessions;
    Lines recipients;
    Lines out; // without the summary; a trailing * takes any end
    int connections;
    std::string end; // a mail's end as the server reads it
    std::size_t ends;
  };
  const Case cases[] = {
      {"every recipient refused, DATA answered 354",
       // A lax server that would take whatever follows as the text.
       {{S::Send(greeting), S::ExpectLine(), S::Send(pipelining), S::ReadUntil("DATA\r\n"),
         S::Send(refused + "354 go ahead\r\n"), S::ReadUntil("\r\n.\r\n"),
         S::Send("250 queued\r\n")},
        session(pipelining, dataAccepted)},
       Two,
       {"[1/2] ann@example.org  failed: 550 5.1.1 <ann@example.org>: no such user",
        "[2/2] bob@example.org  sent"},
       2,
       "\r\n.\r\n",
       1},
      {"every recipient refused under CHUNKING",
       {session(chunking,
                {S::ReadUntil("BDAT 0 LAST\r\n"),
                 S::Send(refused + "554 5.5.1 no valid recipients\r\n503 5.5.1 no mail\r\n"),
                 chunkAccepted("250 reset\r\n")[0], chunkAccepted("250 reset\r\n")[1]})},
       Two,
       {"[1/2] ann@example.org  failed: 550 5.1.1 <ann@example.org>: no such user",
        "[2/2] bob@example.org  sent"},
       1,
       "BDAT 0 LAST\r\n",
       2},
      {"stored and dropped after the last chunk",
       {{S::Send(greeting), S::ExpectLine(), S::Send(chunking), chunkAccepted("")[0],
         chunkAccepted("")[1], S::ReadUntil("BDAT 0 LAST\r\n"), S::Close()},
        session(chunking, chunkAccepted(""))},
       Three,
       {"[1/3] ann@example.org  sent",
        "[2/3] bob@example.org  unknown: no answer to its end of data: Connection lost*",
        "[3/3] carol@example.org  sent"},
       2,
       "BDAT 0 LAST\r\n",
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(ScriptedServer::Scripts(c.sessions));
    WriteAccounts("account relay\nhost 127.0.0.1\nport " + std::to_string(server.Port()) +
                  "\nehlo on\n");
    WriteRun("127.0.0.1", server.Port(), c.recipients);
    std::filesystem::remove(dir.File("Farnpost.OUT"));

    const Outcome batch = Batch({.Options = {"--timeout", "20"}});

    const Lines out = MailLines(batch.Out);
    ASSERT_EQ(out.size(), c.out.size() + 1) << batch.Out << batch.Err;
    for (std::size_t i = 0; i < c.out.size(); ++i)
      if (c.out[i].back() == '*')
        EXPECT_THAT(out[i], testing::StartsWith(c.out[i].substr(0, c.out[i].size() - 1)));
      else
        EXPECT_EQ(out[i], c.out[i]);
    EXPECT_TRUE(server.WaitFinished());
    EXPECT_EQ(server.Accepted(), c.connections);
    // No mail's end went out twice.
    const std::string received = server.Received();
    std::size_t ends = 0;
    for (std::size_t at = received.find(c.end); at != std::string::npos;
         at = received.find(c.end, at + 1))
      ++ends;
    EXPECT_EQ(ends, c.ends);
  }
}

TEST_F(HostileRunTest, ALogThatIsASymbolicLinkIsNeverWrittenThrough) {
  SmtpSink sink;
  WriteRun("127.0.0.1", sink.Port(), Two);
  const std::string precious = output.Write("precious.txt", "keep me\n");
  const std::string log = dir.File("Farnpost.OUT");
  const std::string refusal = "farnpost-batch: Farnpost.OUT is a symbolic link; the log is never "
                              "written through one. Nothing was sent.";
  struct Case {
    const char* name;
    std::string target;
  };
  for (const auto& [name, target] :
       {Case{"to a file elsewhere", precious}, Case{"dangling", output.File("made.txt")}}) {
    SCOPED_TRACE(name);
    std::filesystem::create_symlink(target, log);

    const Outcome batch = Batch({});

    EXPECT_EQ(batch.Status, 2);
    EXPECT_EQ(batch.Out, "");
    EXPECT_EQ(TextLines(batch.Err), Lines{refusal});
    EXPECT_EQ(ReadFile(precious), "keep me\n");
    EXPECT_FALSE(std::filesystem::exists(output.File("made.txt")));
    EXPECT_TRUE(std::filesystem::is_symlink(log));
    EXPECT_EQ(sink.Count(), 0);
    std::filesystem::remove(log);
  }

  // The window refuses the same way.
  std::filesystem::create_symlink(precious, log);
  Start();
  EXPECT_EQ(dialogs.Texts("Information"),
            Lines{refusal.substr(std::string("farnpost-batch: ").size())});
  ASSERT_TRUE(Close());
  EXPECT_EQ(sink.Count(), 0);
  ResetForm();

  // With the link gone, the next run writes its own log and sends.
  std::filesystem::remove(log);
  const Outcome batch = Batch({});
  EXPECT_EQ(batch.Status, 0) << batch.Err;
  EXPECT_FALSE(std::filesystem::is_symlink(log));
  EXPECT_EQ(sink.WaitForMails(2).size(), 2u);
}

// A stop while a large attachment is encoded ends the encoding there, not at
// the file's end, and the failure says the run was stopped.
TEST_F(HostileRunTest, AStopDuringEncodingEndsTheEncodingAndSaysSo) {
  FakeSmtpServer server({});
  const std::string big = Sparse("big.bin", 1ull << 30);
  WriteRun("127.0.0.1", server.Port(), {"ann@example.org", big, "bob@example.org"});
  const Lines stopped = {": Encoding " + big,
                         ": ---Failure Sending Mail to ann@example.org!---",
                         ": Reason: The run was stopped while this mail was being encoded",
                         ": ---Failure Sending Mail to bob@example.org!---",
                         ": Reason: The run was stopped before this mail was sent",
                         ": ***** END OF LOG-FILE *****"};

  const Outcome batch = Batch({.DuringRun = [&](pid_t pid) {
    ASSERT_TRUE(WaitFor([&] { return LogHas(": Encoding "); }));
    ::kill(pid, SIGTERM);
  }});

  EXPECT_EQ(batch.Status, 1);
  EXPECT_EQ(MailLines(batch.Out),
            (Lines{"[1/2] ann@example.org  not sent: The run was stopped while this mail was being "
                   "encoded",
                   "[2/2] bob@example.org  not sent: The run was stopped before this mail was sent",
                   "2 mails: 0 sent, 0 failed, 2 not sent; --resume sends the rest; log: "
                   "Farnpost.OUT"}));
  EXPECT_EQ(LogBody(), stopped);
  EXPECT_EQ(server.Connections(), 0);

  // The window, under a termination signal.
  std::filesystem::remove(dir.File("Farnpost.OUT"));
  platform::TerminationSignals watch([this] { Form().CloseForTermination(); });
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (!LogHas(": Encoding ")) return;
    poll.stop();
    std::raise(SIGTERM);
  });
  poll.start(1);
  Start();
  ASSERT_TRUE(WaitClosed());
  EXPECT_EQ(LogBody(), stopped);
  EXPECT_EQ(dialogs.Calls, std::vector<DialogCall>{});
  EXPECT_EQ(server.Connections(), 0);
}

TEST_F(HostileRunTest, AnEmptyFolderArgumentIsRefused) {
  SmtpSink sink;
  WriteRun("127.0.0.1", sink.Port(), Two);
  const Outcome batch = Batch({.Options = {""}});
  EXPECT_EQ(batch.Status, 2);
  EXPECT_EQ(batch.Out, "");
  EXPECT_EQ(TextLines(batch.Err),
            Lines{"farnpost-batch: the folder name is empty (see farnpost-batch --help)"});
  EXPECT_FALSE(LogExists());
  EXPECT_EQ(sink.Count(), 0);
}

// A report that cannot be written says so on standard error and in the exit
// status; a reader that went away is no failure. The mails go out either way.
TEST_F(HostileRunTest, AReportThatCannotBeWrittenIsNotSilent) {
  SmtpSink sink;
  WriteRun("127.0.0.1", sink.Port(), Two);
  struct Case {
    const char* out;
    int status;
    Lines err;
  };
  const Case cases[] = {
      {"/dev/full",
       5,
       {"farnpost-batch: cannot write to standard output: No space left on device; the log has "
        "the run"}},
      {"pipe", 0, {}},
  };
  int mails = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    const Outcome batch = Batch({.Out = c.out});
    EXPECT_EQ(batch.Status, c.status);
    EXPECT_EQ(TextLines(batch.Err), c.err);
    mails += 2;
    EXPECT_EQ(sink.WaitForMails(static_cast<std::size_t>(mails)).size(),
              static_cast<std::size_t>(mails));
    EXPECT_EQ(LogBody().back(), ": ***** END OF LOG-FILE *****");
  }
  const Outcome help = Batch({.Options = {"--help"}, .Out = "/dev/full"});
  EXPECT_EQ(help.Status, 5);
  EXPECT_EQ(TextLines(help.Err),
            Lines{"farnpost-batch: cannot write to standard output: No space left on device"});
}

// --- The preview ------------------------------------------------------------------

TEST_F(HostileRunTest, APreviewRefusesAFolderOfAnEarlierPreviewAndWaitsForNoRate) {
  WriteRun("127.0.0.1", 25, Three);
  const std::string folder = output.File("preview");

  // --rate 1 would space three mails two minutes apart; a preview sends nothing.
  const Outcome first = Batch({.Options = {"--preview", folder, "--rate", "1"}});
  EXPECT_EQ(first.Status, 0) << first.Err;
  EXPECT_LT(first.Took, 60s) << "the preview waited for the rate";
  const std::string earlier = ReadFile(folder + "/002.eml");
  ASSERT_NE(earlier, "");

  const Outcome second = Batch({.Options = {"--preview", folder}});
  EXPECT_EQ(second.Status, 2);
  EXPECT_EQ(second.Out, "");
  const Lines err = TextLines(second.Err);
  ASSERT_EQ(err.size(), 1u);
  EXPECT_TRUE(Contains(err[0], "farnpost-batch: the preview folder " + folder +
                                   " holds the mails of an earlier preview (00"))
      << err[0];
  EXPECT_EQ(ReadFile(folder + "/002.eml"), earlier);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 6);
}

// A preview that fills its disk leaves no cut-off file, and the mail after
// it is written whole once there is room.
TEST_F(HostileRunTest, APreviewOnAFullDiskLeavesNoPartOfAMail) {
  const std::string folder = output.File("small");
  std::filesystem::create_directory(folder);
  SmallDisk disk(folder, 1 << 20);
  if (!disk.Mounted()) GTEST_SKIP() << disk.Why();
  const std::string big = dir.Write("big.bin", std::string(2 << 20, 'x'));
  WriteRun("127.0.0.1", 25, {"ann@example.org", big, "bob@example.org"});

  const Outcome batch = Batch({.Options = {"--preview", folder}});

  EXPECT_EQ(batch.Status, 1);
  EXPECT_EQ(MailLines(batch.Out),
            (Lines{"[1/2] ann@example.org  failed: Cannot write " + folder +
                       "/001.eml: No space left on device",
                   "[2/2] bob@example.org  written",
                   "2 mails: 1 written to " + folder + ", 1 failed; log: Farnpost.OUT"}));
  Lines names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (Lines{"002.eml", "002.env"}));
  EXPECT_TRUE(Contains(ReadFile(folder + "/002.eml"), "To: bob@example.org\r\n"));
}

// The journal's disk fills in the middle of the run: no mail goes out
// without its record, and the mails never tried are told not sent, with why.
TEST_F(HostileRunTest, AFullJournalDiskStopsTheRunAndCountsTheMailsNeverTried) {
  const std::string folder = dir.File("small");
  std::filesystem::create_directory(folder);
  SmallDisk disk(folder, 256 << 10);
  if (!disk.Mounted()) GTEST_SKIP() << disk.Why();
  SmtpSink sink;
  Lines recipients;
  for (int i = 1; i <= 40; ++i)
    recipients.push_back("r" + std::to_string(i) + "@example.org");
  Lines control = Settings("127.0.0.1", sink.Port());
  control.insert(control.end(), recipients.begin(), recipients.end());
  WriteControlFile(control);
  std::filesystem::copy_file(dir.File("Farnpost.IN"), folder + "/Farnpost.IN");
  // The log lives on a disk with room: only the journal meets the full one.
  const std::string log = output.Write("Farnpost.OUT", "");
  const std::string logThere = folder + "/Farnpost.OUT";
  std::ofstream(logThere).close();
  if (::mount(log.c_str(), logThere.c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "a bind mount needs root: " << std::strerror(errno);
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{logThere};
  // Room for a dozen mails' records or so.
  const std::string filler = folder + "/filler";
  ASSERT_TRUE(FillUp(filler));
  std::filesystem::resize_file(filler, std::filesystem::file_size(filler) - (8 << 10));

  const Outcome batch = Batch({.Options = {folder}});

  EXPECT_EQ(batch.Status, 1) << batch.Err;
  const Lines out = MailLines(batch.Out);
  ASSERT_EQ(out.size(), 41u) << batch.Out;
  int notSent = 0;
  for (int i = 0; i < 40; ++i) {
    const std::string head = "[" + std::to_string(i + 1) + "/40] " + recipients[i] + "  ";
    EXPECT_THAT(out[i], testing::StartsWith(head));
    notSent += Contains(out[i], "not sent: the journal could not be written");
  }
  const int sent = sink.Count();
  EXPECT_GT(sent, 0);
  EXPECT_GT(notSent, 0);
  // Every mail is in the summary; the rest are those the journal failed on.
  std::smatch counts;
  ASSERT_TRUE(std::regex_match(
      out.back(), counts, std::regex(R"(40 mails: (\d+) sent, (\d+) failed, (\d+) not sent.*)")))
      << out.back();
  EXPECT_EQ(std::stoi(counts[1]), sent);
  EXPECT_EQ(std::stoi(counts[3]), notSent);
  // The mail the journal failed on never reached its end of data.
  EXPECT_EQ(std::stoi(counts[2]), 0);
  EXPECT_EQ(sent + notSent, 40);
  const std::string why = "No space left on device: the journal could not be written, so the "
                          "run stopped; " +
                          std::to_string(notSent) + " mails were not sent";
  EXPECT_TRUE(Contains(batch.Err, why)) << batch.Err;
  EXPECT_TRUE(Contains(ReadFile(log), why));
}

// A stop while a preview's message is written: acted on there, the mail is
// not reported written, and nothing of it stays.
TEST_F(HostileRunTest, AStopWhileAPreviewIsWrittenLeavesNothingOfTheMail) {
  const std::string big = Sparse("big.bin", 256ull << 20);
  WriteRun("127.0.0.1", 25, {"ann@example.org", big, "bob@example.org"});
  const std::string folder = output.File("preview");
  bool caught = false;

  const Outcome batch =
      Batch({.Options = {"--preview", folder}, .DuringRun = [&](pid_t pid) {
               // Held still as soon as the message's file is there.
               ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(folder + "/001.eml"); }));
               ::kill(pid, SIGSTOP);
               caught = !LogHas("Preview written to 001.eml");
               ::kill(pid, SIGTERM);
               ::kill(pid, SIGCONT);
             }});

  if (!caught) GTEST_SKIP() << "the message was written whole before the stop could meet it";
  EXPECT_EQ(batch.Status, 1);
  EXPECT_EQ(
      MailLines(batch.Out),
      (Lines{"[1/2] ann@example.org  not sent: The run was stopped while this mail was being "
             "written",
             "[2/2] bob@example.org  not sent: The run was stopped before this mail was sent",
             "2 mails: 0 written to " + folder + ", 0 failed, 2 not sent; log: Farnpost.OUT"}));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 0);
}

// --- The window ----------------------------------------------------------------

// A close request that ends a connect in progress leaves no attempt behind
// that could still connect later.
TEST_F(HostileRunTest, AConnectEndedByACloseRequestLeavesNoSocket) {
  FakeSmtpServer server({.FullFor = 60s});
  WriteRun("127.0.0.1", server.Port(), Two);
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (ConnectsUnderWay(server.Port()) == 0) return;
    poll.stop();
    Form().close();
  });
  poll.start(1);

  Start();
  ASSERT_TRUE(WaitClosed());

  EXPECT_EQ(ConnectsUnderWay(server.Port()), 0);
  EXPECT_EQ(LogBody(),
            (Lines{": ---Connection Failed---", ": ---Failure Sending Mail to ann@example.org!---",
                   ": Reason: The run was stopped while this mail was being sent",
                   ": ---Failure Sending Mail to bob@example.org!---",
                   ": Reason: The run was stopped before this mail was sent",
                   ": ***** END OF LOG-FILE *****"}));
  EXPECT_FALSE(Form().KVSMTP1->Connected());
}

// The log's disk fills in the middle of a run. The run ends in the error
// box; then the first close request carries the close sequence to its end,
// telling each log line it could not write, and says goodbye to the server.
TEST_F(HostileRunTest, AFullLogDiskThenOneCloseRequestCloses) {
  const std::string folder = dir.File("small");
  std::filesystem::create_directory(folder);
  SmallDisk disk(folder, 64 << 10);
  if (!disk.Mounted()) GTEST_SKIP() << disk.Why();
  FakeSmtpServer server({});
  WriteRun("127.0.0.1", server.Port(), Three);
  std::filesystem::copy_file(dir.File("Farnpost.IN"), folder + "/Farnpost.IN");
  std::filesystem::current_path(folder);
  // The disk is full from the second mail's "Sending message..." line on.
  TKVSMTP& smtp = *Form().KVSMTP1;
  smtp.OnSendStart = [&, previous = smtp.OnSendStart, starts = 0](TObject* sender) mutable {
    previous(sender);
    if (++starts != 2) return;
    EXPECT_TRUE(FillUp(folder + "/Farnpost.OUT"));
    EXPECT_TRUE(FillUp(folder + "/filler"));
  };

  Start();
  const std::string full = std::strerror(ENOSPC);
  EXPECT_EQ(dialogs.Calls.back(), (DialogCall{"Error", "Farnpost Vers.1.0", full + "."}));
  dialogs.Calls.clear();

  EXPECT_TRUE(Close());
  const DialogCall notWritten{"Information", "Information",
                              "Input/Output Error 28 writing to Output File"};
  // The "Disconnected" line, then the end line.
  EXPECT_EQ(dialogs.Calls, (std::vector<DialogCall>{notWritten, notWritten}));
  EXPECT_EQ(server.Commands().back(), "QUIT");
  // The run ended in the error box at the second mail's "Success" line.
  EXPECT_EQ(server.Messages().size(), 2u);
  std::filesystem::current_path(dir.Path());
}

} // namespace
