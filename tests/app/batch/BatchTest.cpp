// farnpost-batch, started as a program: the window's run with no window,
// its terminal lines, exit statuses, time-out, rate limit, preview and
// signals; and the window program's answer to a missing display.
#include "tests/app/AppTesting.h"
#include "tests/app/ProgramRun.h"
#include "tests/support/FakeSmtpServer.h"
#include "tests/support/Loopback.h"
#include "tests/support/SmtpSink.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <poll.h>
#include <pty.h>
#include <regex>
#include <sstream>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
using Fault = FakeSmtpServer::Fault;
using Clock = std::chrono::steady_clock;

// Time texts (in the log lines and inside a MIME boundary), dates and
// Message-IDs made alike: every mail is dated and named anew.
std::string WithoutTimes(const std::string& text) {
  static const std::regex time(R"(\d{1,2}:\d\d:\d\d( [AP]M)?)");
  static const std::regex date(R"(\r\nDate: [^\r\n]+\r\n)");
  static const std::regex id(R"(Message-ID: <[^<>]+>)");
  return std::regex_replace(
      std::regex_replace(std::regex_replace(text, date, "\r\nDate: D\r\n"), id, "Message-ID: <id>"),
      time, "T");
}

// The batch output with each mail's Message-ID as "<id>".
Lines OutputLines(const std::string& out) {
  static const std::regex id(R"(; Message-ID: <[^<> ]+@[^<> ]+>)");
  return TextLines(std::regex_replace(out, id, "; Message-ID: <id>"));
}

class BatchTest : public AppTest {
protected:
  // Runs a program in the test's folder with its output in files; while it
  // runs, duringRun gets its process id. Variables in `unset` are removed
  // from its environment.
  ProgramOutcome Run(const Lines& argv, const Lines& unset = {},
                     const std::function<void(pid_t)>& duringRun = {}) {
    const std::string out = output.File("out"), err = output.File("err");
    const pid_t pid = StartProgram(argv, out, err, unset);
    if (duringRun) duringRun(pid);
    return AwaitProgram(pid, out, err);
  }

  ProgramOutcome Batch(Lines options = {}, const Lines& unset = {},
                       const std::function<void(pid_t)>& duringRun = {}) {
    // One mailing is sent again and again here, on purpose; a plain re-run's
    // refusal has tests of its own.
    if (std::find(options.begin(), options.end(), "--resume") == options.end())
      options.insert(options.begin(), "--send-again");
    options.insert(options.begin(), FARNPOST_BATCH);
    return Run(options, unset, duringRun);
  }

  // Waits until done holds (or half a minute has passed); true when it holds.
  static bool WaitUntil(const std::function<bool()>& done) {
    const auto end = Clock::now() + 30s;
    while (!done()) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // The run log holds a line with the text.
  bool LogHolds(const std::string& text) const {
    return ReadFile(dir.File("Farnpost.OUT")).find(text) != std::string::npos;
  }

  // The run log without its header line, time texts taken off.
  Lines LogBody() const {
    Lines lines = LogLines();
    if (!lines.empty()) lines.erase(lines.begin());
    return lines;
  }

  void WriteRecipients(int port, const Lines& recipients) {
    Lines control = Settings("127.0.0.1", port);
    control.insert(control.end(), recipients.begin(), recipients.end());
    WriteControlFile(control);
  }

  TempDir output;
};

TEST_F(BatchTest, SendsWhatTheWindowSendsAndLogsWhatItLogs) {
  SmtpSink sink({.RefuseRcpt = {"bob@example.org"}});
  const std::string a = dir.Write("a.txt", "first attachment\r\n.\r\n");
  const std::string b = dir.Write("b.bin", std::string(70000, '\x7f'));
  Lines control = Settings("localhost", sink.Port());
  control.insert(control.end(), {"ann@example.org", a, dir.File("missing.pdf"), "",
                                 "bob@example.org", b, "Carol <carol@example.org>", a, b});
  WriteControlFile(control);

  dialogs.ChooseAnswer = "Send without the files";
  Start();
  ASSERT_TRUE(Close());
  const Lines windowLog = LogLines();
  ASSERT_EQ(sink.WaitForMails(2).size(), 2u);
  std::filesystem::remove(dir.File("Farnpost.OUT"));

  // Run from elsewhere, the folder named.
  std::filesystem::current_path(output.Path());
  const ProgramOutcome batch = Batch({"--allow-missing", dir.Path()});
  std::filesystem::current_path(dir.Path());

  EXPECT_EQ(batch.Status, 1);
  EXPECT_EQ(
      OutputLines(batch.Out),
      (Lines{"[1/3] ann@example.org  sent; Message-ID: <id>; not found: " + dir.File("missing.pdf"),
             "[2/3] bob@example.org  failed: 550 5.1.1 Mailbox unavailable; Message-ID: <id>",
             "[3/3] Carol <carol@example.org>  sent; Message-ID: <id>",
             "3 mails: 2 sent, 1 failed, 1 sent without a file, 1 file not found; log: " +
                 dir.Path() + "/Farnpost.OUT"}));
  EXPECT_EQ(TextLines(batch.Err),
            (Lines{"farnpost-batch: Recipient \"bob@example.org\" not found"}));
  EXPECT_EQ(LogLines(), windowLog);
  EXPECT_EQ(windowLog.back(), ": ***** END OF LOG-FILE *****");

  const auto mails = sink.WaitForMails(4);
  ASSERT_EQ(mails.size(), 4u);
  for (std::size_t i = 0; i < 2; ++i) {
    const SinkMail& window = mails[i];
    const SinkMail& unattended = mails[i + 2];
    EXPECT_EQ(unattended.Helo, window.Helo);
    EXPECT_EQ(unattended.MailFrom, window.MailFrom);
    EXPECT_EQ(unattended.RcptTo, window.RcptTo);
    // The same size but for the Message-ID, whose process ids and counts
    // may be written with more or fewer digits.
    const auto idLength = [](const std::string& data) {
      const std::size_t at = data.find("\r\nMessage-ID: ");
      return static_cast<int64_t>(data.find("\r\n", at + 2) - at);
    };
    EXPECT_EQ(unattended.Size - idLength(unattended.Data), window.Size - idLength(window.Data));
    EXPECT_EQ(WithoutTimes(unattended.Data), WithoutTimes(window.Data));
  }
}

TEST_F(BatchTest, APreviewWritesWhatTheServerStoresAndSendsNothing) {
  SmtpSink sink;
  // Lines that begin with a dot must come out as the server keeps them.
  const std::string a = dir.Write("a.txt", std::string(5000, '.') + "\r\n.\r\n..\r\n");
  WriteRecipients(sink.Port(), {"Ann <ann@example.org>", a, "bob@example.org", a, a});

  const ProgramOutcome preview = Batch({"--preview", output.File("mails")});
  EXPECT_EQ(preview.Status, 0) << preview.Err;
  EXPECT_EQ(
      OutputLines(preview.Out),
      (Lines{"check: 2 mails; the largest about 15 KB (bob@example.org, line 9); about "
             "23 KB in all",
             "[1/2] Ann <ann@example.org>  written; Message-ID: <id>",
             "[2/2] bob@example.org  written; Message-ID: <id>",
             "2 mails: 2 written to " + output.File("mails") + ", 0 failed; log: Farnpost.OUT"}));
  EXPECT_EQ(sink.Count(), 0);
  const Lines previewLog = LogBody();
  ASSERT_FALSE(previewLog.empty());
  EXPECT_EQ(previewLog[0],
            ": Preview: nothing is sent; the mails are written to " + output.File("mails"));
  EXPECT_NE(std::find(previewLog.begin(), previewLog.end(), ": Preview written to 002.eml"),
            previewLog.end());
  EXPECT_EQ(previewLog.back(), ": ***** END OF LOG-FILE *****");

  ASSERT_EQ(Batch().Status, 0);
  const auto mails = sink.WaitForMails(2);
  ASSERT_EQ(mails.size(), 2u);
  for (std::size_t i = 0; i < mails.size(); ++i) {
    const std::string name = output.File("mails/00" + std::to_string(i + 1));
    // A preview and the mail sent differ in their Date and Message-ID only.
    const std::string previewed = ReadFile(name + ".eml");
    EXPECT_EQ(WithoutTimes(previewed), WithoutTimes(mails[i].Data));
    std::string envelope = "MAIL FROM:<" + mails[i].MailFrom + ">\r\n";
    for (const auto& rcpt : mails[i].RcptTo)
      envelope += "RCPT TO:<" + rcpt + ">\r\n";
    std::smatch id;
    ASSERT_TRUE(std::regex_search(previewed, id, std::regex("\r\n(Message-ID: <[^>]+>)\r\n")));
    EXPECT_EQ(ReadFile(name + ".env"), envelope + id.str(1) + "\r\n");
  }
}

TEST_F(BatchTest, ASilentServerFailsOneMailAfterTheTimeOutAndTheNextGoesOut) {
  FakeSmtpServer server({.FaultAt = ".", .FaultKind = Fault::Silent});
  WriteRecipients(server.Port(), {"ann@example.org", "bob@example.org"});

  // One try: the mail after the fault is what matters here.
  const ProgramOutcome batch = Batch({"--timeout", "1", "--retries", "0"});

  EXPECT_EQ(batch.Status, 1);
  EXPECT_EQ(OutputLines(batch.Out),
            (Lines{"[1/2] ann@example.org  unknown: no answer to its end of data: Timed out "
                   "waiting for the server after 1 second; Message-ID: <id> (not tried again: the "
                   "server may have taken it)",
                   "[2/2] bob@example.org  sent; Message-ID: <id>",
                   "2 mails: 1 sent, 0 failed, 1 unknown; log: Farnpost.OUT"}));
  EXPECT_EQ(LogBody(), (Lines{": Connected", ": Sending message...",
                              ": ---Failure Sending Mail to ann@example.org!---",
                              ": Reason: Timed out waiting for the server after 1 second",
                              ": Disconnected", ": Connected", ": Sending message...", ": Success",
                              ": Disconnected", ": ***** END OF LOG-FILE *****"}));
  EXPECT_EQ(server.Connections(), 2);
  const auto deliveries = server.Deliveries();
  ASSERT_EQ(deliveries.size(), 2u);
  EXPECT_NE(deliveries[1].Text.find("To: bob@example.org"), std::string::npos);
  EXPECT_EQ(deliveries[1].Reply.substr(0, 3), "250");
}

TEST_F(BatchTest, ARefusedQuitIsToldUnderTheProgramsNameAndTheRunEnds) {
  FakeSmtpServer server({.Replies = {{"QUIT", "500 Not now\r\n"}}});
  WriteRecipients(server.Port(), {"ann@example.org"});

  const ProgramOutcome batch = Batch();

  EXPECT_EQ(TextLines(batch.Err), (Lines{"farnpost-batch: 500 Not now"}));
  EXPECT_EQ(LogBody(),
            (Lines{": Connected", ": Sending message...", ": Success", ": Disconnected",
                   ": Error while closing: 500 Not now", ": ***** END OF LOG-FILE *****"}));
  EXPECT_EQ(batch.Status, 0) << batch.Out;
}

TEST_F(BatchTest, ATerminationSignalEndsTheWaitAndTheRestFails) {
  struct Case {
    const char* name;
    FakeSmtpServer::Options server;
    Lines options;
    // The run has got to the wait the signal is to end.
    std::function<bool(const FakeSmtpServer&)> waiting;
    int signal;
    Lines log;
  };
  const Lines failures = {": ---Failure Sending Mail to bob@example.org!---",
                          ": Reason: The run was stopped before this mail was sent",
                          ": ---Failure Sending Mail to carol@example.org!---",
                          ": Reason: The run was stopped before this mail was sent"};
  const Lines stoppedAtTheEnd = {": Connected",
                                 ": Sending message...",
                                 ": ---Failure Sending Mail to ann@example.org!---",
                                 ": Reason: The run was stopped while this mail was being sent",
                                 failures[0],
                                 failures[1],
                                 failures[2],
                                 failures[3]};
  const auto endOfDataRead = [](const FakeSmtpServer& server) {
    return server.Deliveries().size() == 1;
  };
  const Case cases[] = {
      {"SIGTERM waiting for the reply to the end of data",
       {.FaultAt = ".", .FaultKind = Fault::Silent},
       {"--timeout", "0"},
       endOfDataRead,
       SIGTERM,
       stoppedAtTheEnd},
      {"SIGHUP waiting for the reply to the end of data",
       {.FaultAt = ".", .FaultKind = Fault::Silent},
       {"--timeout", "0"},
       endOfDataRead,
       SIGHUP,
       stoppedAtTheEnd},
      // The idle connection is ended with QUIT.
      {"SIGINT waiting for the rate limit",
       {},
       {"--rate", "2"},
       [this](const FakeSmtpServer&) { return LogHolds(": Success"); },
       SIGINT,
       {": Connected", ": Sending message...", ": Success", failures[0], failures[1], failures[2],
        failures[3]}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSmtpServer server(c.server);
    WriteRecipients(server.Port(), {"ann@example.org", "bob@example.org", "carol@example.org"});
    std::filesystem::remove(dir.File("Farnpost.OUT")); // the log goes on from run to run

    const ProgramOutcome batch = Batch(c.options, {}, [&](pid_t pid) {
      ASSERT_TRUE(WaitUntil([&] { return c.waiting(server); }));
      ::kill(pid, c.signal);
    });

    EXPECT_EQ(batch.Status, 1);
    Lines log = LogBody();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log.back(), ": ***** END OF LOG-FILE *****");
    EXPECT_EQ(log[log.size() - 2], ": Disconnected");
    log.resize(log.size() - 2);
    EXPECT_EQ(log, c.log);
    const Lines out = TextLines(batch.Out);
    ASSERT_EQ(out.size(), 4u);
    // A stop is no failure: the mails it kept back are not sent, and the way on is named.
    EXPECT_EQ(out[1],
              "[2/3] bob@example.org  not sent: The run was stopped before this mail was sent");
    EXPECT_NE(out[3].find(" not sent"), std::string::npos) << out[3];
    EXPECT_NE(out[3].find("; --resume sends the rest; log: "), std::string::npos) << out[3];
    EXPECT_EQ(out[3].substr(0, 8), "3 mails:");
    if (c.signal == SIGINT) {
      EXPECT_EQ(server.Commands().back(), "QUIT");
    }
  }
}

TEST_F(BatchTest, ARateLimitSpacesEveryPairOfMails) {
  FakeSmtpServer server({});
  WriteRecipients(server.Port(),
                  {"a@example.org", "b@example.org", "c@example.org", "d@example.org"});
  const auto start = Clock::now();
  const ProgramOutcome batch = Batch({"--rate=240"});
  EXPECT_EQ(batch.Status, 0);
  EXPECT_EQ(TextLines(batch.Out).size(), 5u); // piped: no waiting display

  // At most four a minute: a quarter of a second between the starts of any
  // two mails in a row. Measured where the server reads each mail's first
  // command (RSET) and its DATA, so that only lower bounds follow: a mail
  // starts after the wait that follows the start of the one before, and
  // that one started after the mail before it had ended (after its DATA).
  const auto spacing = 250ms;
  const Lines commands = server.Commands();
  const auto times = server.CommandTimes();
  std::vector<Clock::time_point> rsets, datas;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (commands[i] == "RSET") rsets.push_back(times[i]);
    if (commands[i] == "DATA") datas.push_back(times[i]);
  }
  ASSERT_EQ(rsets.size(), 4u);
  ASSERT_EQ(datas.size(), 4u);
  for (std::size_t k = 0; k < rsets.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_GE(rsets[k] - start, k * spacing);
    if (k == 0) continue;
    const Clock::time_point previousStartNoEarlierThan = k >= 2 ? datas[k - 2] : start;
    EXPECT_GE(rsets[k] - previousStartNoEarlierThan, spacing);
  }
}

// What a terminal shows of the output: "\r" goes back to the line's start,
// "\033[K" clears the line from there, "\n" ends it.
struct Screen {
  Lines Finished;   // every line ended by a line break
  std::string Open; // the line still open at the end
};

Screen OnTerminal(const std::string& bytes) {
  Screen screen;
  std::size_t column = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c == '\r') {
      column = 0;
    } else if (c == '\n') {
      screen.Finished.push_back(screen.Open);
      screen.Open.clear();
      column = 0;
    } else if (bytes.compare(i, 3, "\033[K") == 0) {
      screen.Open.resize(column);
      i += 2;
    } else {
      if (column < screen.Open.size())
        screen.Open[column] = c;
      else
        screen.Open += c;
      ++column;
    }
  }
  return screen;
}

TEST_F(BatchTest, OnATerminalProgressAndTheRateWaitShowInPlaceAndLeaveNoTrace) {
  SmtpSink sink;
  const std::string big = dir.Write("big.bin", std::string(400 * 1024, 'b'));
  WriteRecipients(sink.Port(), {"ann@example.org", big, "bob@example.org", big});
  int terminal = -1, program = -1;
  ASSERT_EQ(::openpty(&terminal, &program, nullptr, nullptr, nullptr), 0);
  // The bytes as the program writes them, without the line discipline's changes.
  termios raw{};
  ::tcgetattr(program, &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(program, TCSANOW, &raw);
  const std::string err = output.File("err");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(terminal);
    const int in = ::open("/dev/null", O_RDONLY);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(in, 0);
    ::dup2(program, 1);
    ::dup2(e, 2);
    // Two seconds between mails: the first, large one is sent well within
    // them even on a loaded machine, so the wait before the second shows.
    ::execl(FARNPOST_BATCH, FARNPOST_BATCH, "--rate", "30", nullptr);
    ::_exit(127);
  }
  ::close(program);
  // Read until the program's end closes the terminal's other side.
  std::string shown;
  const auto end = Clock::now() + 60s;
  while (Clock::now() < end) {
    pollfd ready{terminal, POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    char bytes[4096];
    const ssize_t n = ::read(terminal, bytes, sizeof bytes);
    if (n <= 0) break;
    shown.append(bytes, static_cast<std::size_t>(n));
  }
  ::close(terminal);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFile(err);

  // Shown in place while it lasted: the streaming of a large mail, and the wait.
  EXPECT_NE(shown.find("\r\033[K[1/2] ann@example.org  "), std::string::npos) << shown;
  EXPECT_NE(shown.find(" KB of "), std::string::npos) << shown;
  EXPECT_NE(shown.find("[2/2] bob@example.org  waiting "), std::string::npos) << shown;
  EXPECT_NE(shown.find(" s (at most 30 mails a minute)"), std::string::npos) << shown;
  // What stays on the screen is what a pipe gets.
  const Screen screen = OnTerminal(shown);
  std::string finished;
  for (const auto& line : screen.Finished)
    finished += line + "\n";
  EXPECT_EQ(OutputLines(finished), (Lines{"[1/2] ann@example.org  sent; Message-ID: <id>",
                                          "[2/2] bob@example.org  sent; Message-ID: <id>",
                                          "2 mails: 2 sent, 0 failed; log: Farnpost.OUT"}));
  EXPECT_EQ(screen.Open, "");
  EXPECT_EQ(sink.WaitForMails(2).size(), 2u);
}

TEST_F(BatchTest, TheWindowAndABatchRunInOneFolderShareNoLog) {
  const std::string refused =
      "Farnpost.OUT is in use by another Farnpost run in this folder. Nothing was sent.";
  FakeSmtpServer server({});
  WriteRecipients(server.Port(), {"ann@example.org"});

  // The window's run holds the log until the window closes. (Were the batch
  // let in, it would wait for the server that the window still talks to:
  // the time-out ends that.)
  Start();
  const std::string windowLog = ReadFile(dir.File("Farnpost.OUT"));
  const ProgramOutcome second = Batch({"--timeout", "2"});
  EXPECT_EQ(second.Status, 2);
  EXPECT_EQ(second.Out, "");
  EXPECT_EQ(TextLines(second.Err), Lines{"farnpost-batch: " + refused});
  EXPECT_EQ(ReadFile(dir.File("Farnpost.OUT")), windowLog);
  EXPECT_EQ(server.Connections(), 1);
  ASSERT_TRUE(Close());
  ResetForm();

  // A batch run that waits for the server holds it against the window.
  // (Were the window let in, its run would not connect.)
  dialogs.ConfirmAnswer = false;
  FakeSmtpServer silent({.FaultAt = ".", .FaultKind = Fault::Silent});
  WriteRecipients(silent.Port(), {"ann@example.org"});
  Lines logDuringBatch;
  const ProgramOutcome batch = Batch({"--timeout", "0"}, {}, [&](pid_t pid) {
    ASSERT_TRUE(WaitUntil([&] { return silent.Deliveries().size() == 1; }));
    logDuringBatch = LogBody();
    Start();
    EXPECT_EQ(dialogs.Texts("Information"), Lines{refused});
    EXPECT_EQ(LogBody(), logDuringBatch);
    ::kill(pid, SIGTERM);
  });
  EXPECT_EQ(batch.Status, 1);
  EXPECT_EQ(logDuringBatch, (Lines{": Connected", ": Sending message..."}));
  EXPECT_EQ(LogBody(), (Lines{": Connected", ": Sending message...",
                              ": ---Failure Sending Mail to ann@example.org!---",
                              ": Reason: The run was stopped while this mail was being sent",
                              ": Disconnected", ": ***** END OF LOG-FILE *****"}));
  EXPECT_EQ(silent.Connections(), 1);
}

TEST_F(BatchTest, ARunThatCannotStartSaysWhyOnOneLine) {
  struct Case {
    Lines options;
    std::string error;
  };
  const Case cases[] = {
      {{}, "farnpost-batch: Input/Output Error 2 opening Input File (No such file or directory)"},
      {{"--rate", "0"},
       "farnpost-batch: --rate needs a whole number from 1 to 1000000, not '0' "
       "(see farnpost-batch --help)"},
      {{"--timeout"}, "farnpost-batch: --timeout needs a value (see farnpost-batch --help)"},
      {{"--bcc", "x"}, "farnpost-batch: unknown option '--bcc' (see farnpost-batch --help)"},
      {{dir.File("nowhere")},
       "farnpost-batch: cannot enter the folder " + dir.File("nowhere") +
           ": No such file or directory"},
  };
  for (const auto& [options, error] : cases) {
    SCOPED_TRACE(error);
    const ProgramOutcome batch = Batch(options);
    EXPECT_EQ(batch.Status, 2);
    EXPECT_EQ(batch.Out, "");
    EXPECT_EQ(TextLines(batch.Err), Lines{error});
  }

  // A log that cannot be created: nothing is sent.
  std::filesystem::remove(dir.File("Farnpost.OUT"));
  SmtpSink sink;
  WriteRecipients(sink.Port(), {"ann@example.org"});
  std::filesystem::create_directory(dir.File("Farnpost.OUT"));
  const ProgramOutcome batch = Batch();
  EXPECT_EQ(batch.Status, 2);
  EXPECT_EQ(TextLines(batch.Err),
            Lines{"farnpost-batch: Input/Output Error 21 creating Output File (Is a directory)"});
  EXPECT_EQ(sink.Count(), 0);
}

TEST_F(BatchTest, HelpAndVersion) {
  for (const char* option : {"--help", "-h"}) {
    SCOPED_TRACE(option);
    const ProgramOutcome help = Batch({option});
    EXPECT_EQ(help.Status, 0);
    EXPECT_EQ(help.Out.rfind("Usage: farnpost-batch [OPTIONS] [FOLDER]\n", 0), 0u);
    for (const char* listed : {"-q, --quiet", "--timeout SECONDS", "--rate N", "--preview DIR",
                               "-h, --help", "-V, --version", "Exit status:"})
      EXPECT_NE(help.Out.find(listed), std::string::npos) << listed;
    EXPECT_EQ(help.Err, "");
    EXPECT_FALSE(LogExists()); // nothing was run
  }
  for (const char* option : {"--version", "-V"}) {
    const ProgramOutcome version = Batch({option});
    EXPECT_EQ(version.Status, 0);
    EXPECT_EQ(version.Out, "farnpost-batch " FARNPOST_VERSION "\n");
  }
}

// Quiet, every problem is still shown, a sent mail with a file not found
// among them; a run in which everything went well prints nothing, so that a
// schedule mails its output only when there is something to look at.
TEST_F(BatchTest, QuietPrintsEveryProblemAndNothingWhenAllWentWell) {
  SmtpSink sink({.RefuseRcpt = {"bob@example.org"}});
  const std::string a = dir.Write("a.txt", "attached\r\n");
  const std::string missing = dir.File("missing.pdf");
  struct Case {
    const char* name;
    Lines recipients;
    int status;
    Lines out;
    Lines err;
  };
  const Case cases[] = {
      {"a refusal and a file not found",
       {"ann@example.org", a, missing, "", "bob@example.org", "carol@example.org"},
       1,
       {"[1/3] ann@example.org  sent; Message-ID: <id>; not found: " + missing,
        "[2/3] bob@example.org  failed: 550 5.1.1 Mailbox unavailable; Message-ID: <id>",
        "3 mails: 2 sent, 1 failed, 1 sent without a file, 1 file not found; log: Farnpost.OUT"},
       {"farnpost-batch: Recipient \"bob@example.org\" not found"}},
      {"only a file not found",
       {"ann@example.org", missing, "carol@example.org", a},
       1,
       {"[1/2] ann@example.org  sent; Message-ID: <id>; not found: " + missing,
        "2 mails: 2 sent, 0 failed, 1 sent without a file, 1 file not found; log: Farnpost.OUT"},
       {}},
      {"every mail sent with its files", {"ann@example.org", a, "carol@example.org"}, 0, {}, {}},
  };
  for (const auto& c : cases) {
    WriteRecipients(sink.Port(), c.recipients);
    for (const char* option : {"--quiet", "-q"}) {
      SCOPED_TRACE(std::string(c.name) + ", " + option);
      const ProgramOutcome quiet = Batch({option, "--allow-missing"});
      EXPECT_EQ(quiet.Status, c.status);
      EXPECT_EQ(OutputLines(quiet.Out), c.out);
      EXPECT_EQ(TextLines(quiet.Err), c.err);
    }
  }
  // The log is the same as without --quiet, its summary included.
  const Lines log = AllLogLines();
  EXPECT_NE(
      std::find(log.begin(), log.end(), ": Run finished: 2 sent, 0 failed, 0 files not found"),
      log.end());
  EXPECT_EQ(sink.WaitForMails(12).size(), 12u);
}

// Attachment lines that name no readable file stop the run before anything
// is sent, the lines listed (a blank line is none); with --allow-missing
// the mails go without them, and that is no full success: exit status 1,
// the summary counts them, the report lists each file with size -1.
TEST_F(BatchTest, MissingFilesStopTheRunUnlessAllowed) {
  SmtpSink sink;
  const std::string a = dir.Write("a.txt", "attached\r\n");
  const std::string missing = dir.File("missing.pdf");
  std::filesystem::create_directory(dir.File("folder")); // no file to attach
  WriteRecipients(sink.Port(), {"ann@example.org", a, missing, "", "bob@example.org",
                                dir.File("folder"), "carol@example.org", a});
  const std::string report = output.File("report.jsonl");

  const ProgramOutcome refused = Batch({"--report", report});
  EXPECT_EQ(refused.Status, 2);
  EXPECT_EQ(refused.Out, "");
  EXPECT_EQ(TextLines(refused.Err),
            (Lines{"farnpost-batch: Nothing was sent: 2 attachment lines name no readable file:",
                   "farnpost-batch:   line 9: " + missing,
                   "farnpost-batch:   line 12: " + dir.File("folder"),
                   "farnpost-batch: --allow-missing sends those mails without them"}));
  EXPECT_TRUE(LogHolds(": Nothing was sent: 2 attachment lines name no readable file; "
                       "--allow-missing sends those mails without them\r\n"));
  EXPECT_FALSE(LogHolds(": File not found"));
  EXPECT_FALSE(std::filesystem::exists(dir.File("Farnpost.JNL")));
  EXPECT_FALSE(std::filesystem::exists(report));

  const ProgramOutcome allowed = Batch({"--allow-missing", "--report", report});
  EXPECT_EQ(allowed.Status, 1) << allowed.Err;
  EXPECT_EQ(
      OutputLines(allowed.Out),
      (Lines{"[1/3] ann@example.org  sent; Message-ID: <id>; not found: " + missing,
             "[2/3] bob@example.org  sent; Message-ID: <id>; not found: " + dir.File("folder"),
             "[3/3] carol@example.org  sent; Message-ID: <id>",
             "3 mails: 3 sent, 0 failed, 2 sent without a file, 2 files not found; log: "
             "Farnpost.OUT"}));
  EXPECT_TRUE(LogHolds(": File not found " + missing + "\r\n"));
  EXPECT_TRUE(LogHolds(": Run finished: 3 sent, 0 failed, 2 sent without a file, 2 files not "
                       "found\r\n"));
  EXPECT_EQ(sink.WaitForMails(3).size(), 3u);
  const Lines records = TextLines(ReadFile(report));
  ASSERT_EQ(records.size(), 3u);
  const auto files = [](const std::string& line) {
    std::vector<std::pair<std::string, qint64>> listed;
    const QJsonObject record = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
    for (const QJsonValue& file : record.value("attachments").toArray())
      listed.emplace_back(file["name"].toString().toStdString(), file["size"].toInteger(-2));
    return listed;
  };
  const auto size = static_cast<qint64>(std::filesystem::file_size(a));
  using Listed = std::vector<std::pair<std::string, qint64>>;
  EXPECT_EQ(files(records[0]), (Listed{{a, size}, {missing, -1}}));
  EXPECT_EQ(files(records[1]), (Listed{{dir.File("folder"), -1}}));
  EXPECT_EQ(files(records[2]), (Listed{{a, size}}));
}

TEST_F(BatchTest, APreviewConnectsNowhere) {
  // A listener that counts what connects to it, named in the control file.
  FakeSmtpServer server({});
  WriteRecipients(server.Port(), {"ann@example.org", "bob@example.org"});

  const ProgramOutcome preview = Batch({"--preview", output.File("mails")});

  EXPECT_EQ(preview.Status, 0) << preview.Err;
  EXPECT_TRUE(std::filesystem::exists(output.File("mails/002.eml")));
  // A connection of our own after the program has ended: the server takes
  // connections in the order they came, so once ours is counted any of the
  // program's would have been counted before it.
  const int own = DialLoopback(server.Port());
  ASSERT_GE(own, 0);
  EXPECT_TRUE(WaitUntil([&] { return server.Connections() >= 1; }));
  ::close(own);
  EXPECT_EQ(server.Connections(), 1);
  EXPECT_TRUE(server.Commands().empty());
}

TEST_F(BatchTest, WithoutADisplayTheBatchRunsAndTheWindowSaysSo) {
  const Lines noDisplay = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};
  SmtpSink sink;
  WriteRecipients(sink.Port(), {"ann@example.org"});
  const ProgramOutcome batch = Batch({}, noDisplay);
  EXPECT_EQ(batch.Status, 0) << batch.Err;
  EXPECT_EQ(OutputLines(batch.Out), (Lines{"[1/1] ann@example.org  sent; Message-ID: <id>",
                                           "1 mail: 1 sent, 0 failed; log: Farnpost.OUT"}));
  EXPECT_EQ(sink.WaitForMails(1).size(), 1u);

  const ProgramOutcome window = Run({FARNPOST_PROGRAM}, noDisplay);
  EXPECT_EQ(window.Status, 2);
  EXPECT_EQ(window.Err,
            "farnpost: no graphical display; to send without a window use farnpost-batch\n");
}

} // namespace
