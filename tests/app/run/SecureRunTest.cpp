// Whole runs through a provider's kind of server: TLS from the first byte
// and STARTTLS, with a login, against a real SMTP server (aiosmtpd) with the
// tests' private CA, by the window and by farnpost-batch; the accounts file
// and its password sources; the window's password dialog and the batch
// program's refusal to start without a password; hostile servers and what
// becomes of the mails after them; and the secret, which must turn up in no
// log line, no output and no argument list of any program we start.
#include "tests/app/AppTesting.h"
#include "tests/app/ProgramRun.h"
#include "tests/support/ScopedVariable.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/SmtpSink.h"
#include "tests/support/TestPki.h"

#include <QApplication>
#include <QLineEdit>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <functional>
#include <gmock/gmock.h>
#include <iostream>
#include <map>
#include <netinet/in.h>
#include <optional>
#include <pwd.h>
#include <regex>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using S = ScriptedServer;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kUser = "ann@example.org";
// The marker password: no file, output or argument list of ours may hold it.
const std::string kSecret = "Marker-Pw-4c9e1f";

// Times, dates and Message-IDs made alike: every mail is dated and named anew.
std::string WithoutTimes(const std::string& text) {
  static const std::regex time(R"(\d{1,2}:\d\d:\d\d( [AP]M)?)");
  static const std::regex date(R"(\r\nDate: [^\r\n]+\r\n)");
  static const std::regex id(R"(Message-ID: <[^<>]+>)");
  return std::regex_replace(
      std::regex_replace(std::regex_replace(text, date, "\r\nDate: D\r\n"), id, "Message-ID: <id>"),
      time, "T");
}

// The batch program's lines, each mail's Message-ID left out.
Lines OutLines(const std::string& out) {
  static const std::regex id(R"(; Message-ID: <[^<> ]+@[^<> ]+>)");
  return TextLines(std::regex_replace(out, id, ""));
}

std::string Base64(const std::string& bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6)
      out += alphabet[(v >> shift) & 63];
  }
  if (i < bytes.size()) {
    const bool two = i + 1 < bytes.size();
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (two ? static_cast<unsigned char>(bytes[i + 1]) << 8 : 0u);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += two ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Forms in which the secret could leak: as it is, and base64 of the login
// lines that carry it.
std::vector<std::string> SecretForms() {
  return {kSecret, Base64(std::string(1, '\0') + kUser + '\0' + kSecret), Base64(kSecret)};
}

void ExpectNoSecret(const std::string& where, const std::string& text) {
  for (const std::string& form : SecretForms())
    EXPECT_EQ(text.find(form), std::string::npos) << "the secret is in " << where << ":\n" << text;
}

// The command lines of every process below pid, as /proc shows them now.
std::map<pid_t, std::string> Descendants(pid_t root) {
  std::map<pid_t, pid_t> parents;
  if (DIR* proc = ::opendir("/proc")) {
    while (const dirent* entry = ::readdir(proc)) {
      const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
      if (pid <= 0) continue;
      const std::string stat = ReadFile("/proc/" + std::string(entry->d_name) + "/stat");
      const auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      char state = 0;
      pid_t parent = 0;
      rest >> state >> parent;
      parents[pid] = parent;
    }
    ::closedir(proc);
  }
  std::map<pid_t, std::string> found;
  for (const auto& [pid, parent] : parents) {
    for (pid_t up = parent; up > 1; up = parents.count(up) ? parents[up] : 0) {
      if (up != root) continue;
      std::string cmdline = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
      std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
      found[pid] = cmdline;
      break;
    }
  }
  return found;
}

std::vector<S::Step> Then(std::vector<S::Step> steps, const std::vector<S::Step>& more) {
  steps.insert(steps.end(), more.begin(), more.end());
  return steps;
}

std::string Ehlo(bool startTls, const std::string& auth) {
  std::string reply = "250-server.test\r\n";
  if (startTls) reply += "250-STARTTLS\r\n";
  if (!auth.empty()) reply += "250-AUTH " + auth + "\r\n";
  return reply + "250 8BITMIME\r\n";
}

S::Step Tls(const std::string& certificate = "server") {
  return S::Tls(TestPki::Get().Certificate(certificate), TestPki::Get().Key(certificate));
}

std::vector<S::Step> UpToTls(const std::string& certificate = "server") {
  return {S::Send("220 server.test ESMTP\r\n"),
          S::ExpectLine(),
          S::Send(Ehlo(true, "")),
          S::ExpectLine(),
          S::Send("220 2.0.0 Ready to start TLS\r\n"),
          Tls(certificate)};
}

// A good submission server's whole session for one mail, over STARTTLS.
std::vector<S::Step> GoodSession() {
  return Then(UpToTls(), {S::ExpectLine(), S::Send(Ehlo(false, "PLAIN LOGIN")), S::ExpectLine(),
                          S::Send("235 2.7.0 Accepted\r\n"), S::ExpectLine(),
                          S::Send("250 Reset\r\n"), S::ExpectLine(), S::Send("250 Sender\r\n"),
                          S::ExpectLine(), S::Send("250 Recipient\r\n"), S::ExpectLine(),
                          S::Send("354 Go on\r\n"), S::ReadUntil("\r\n.\r\n"),
                          S::Send("250 Queued\r\n"), S::ExpectLine(), S::Send("221 Bye\r\n")});
}

class SecureRunTest : public AppTest {
protected:
  SecureRunTest()
      : trust_("SSL_CERT_FILE", TestPki::Get().CaFile()),
        // No keyring unless a test brings its own session.
        bus_("DBUS_SESSION_BUS_ADDRESS", std::nullopt) {
    secretFile_ = output.Write("secret", kSecret + "\n");
  }

  // An accounts file with one account for localhost and the port.
  std::string Account(int port, const std::string& tls, const std::string& source,
                      const std::string& more = "") const {
    return "# the tests' provider\naccount provider\nhost localhost\nport " + std::to_string(port) +
           "\ntls " + tls + "\nuser " + kUser + "\n" + source + more;
  }
  std::string CommandSource() const { return "password-command cat '" + secretFile_ + "'\n"; }

  void WriteMails(int port, const Lines& recipients) {
    Lines control = Settings("localhost", port);
    control.insert(control.end(), recipients.begin(), recipients.end());
    WriteControlFile(control);
  }

  // Runs farnpost-batch in the test's folder; duringRun gets its pid.
  ProgramOutcome Batch(Lines options = {}, const std::function<void(pid_t)>& duringRun = {}) {
    // One mailing is sent again and again here, on purpose; a plain re-run's
    // refusal has tests of its own.
    if (std::find(options.begin(), options.end(), "--resume") == options.end())
      options.insert(options.begin(), "--send-again");
    // Each fault here is met once; trying a mail again has tests of its own.
    options.insert(options.begin(), {FARNPOST_BATCH, "--retries", "0"});
    const std::string out = output.File("out"), err = output.File("err");
    const pid_t pid = StartProgram(options, out, err);
    if (duringRun) duringRun(pid);
    return AwaitProgram(pid, out, err);
  }

  // The log without its header line and without the lines of the
  // connection's own steps (the name looked up, the connection closed).
  Lines LogBody() const {
    Lines lines;
    const Lines all = LogLines();
    for (std::size_t i = 1; i < all.size(); ++i)
      if (all[i] != ": Disconnected" && all[i] != ": Host Resolved") lines.push_back(all[i]);
    return lines;
  }

  TempDir output;
  std::string secretFile_;

private:
  ScopedVariable trust_;
  ScopedVariable bus_;
};

SinkOptions TlsSink(const std::string& mode, const std::string& password = kSecret) {
  SinkOptions options;
  options.TlsCertificate = TestPki::Get().Certificate("server");
  options.TlsKey = TestPki::Get().Key("server");
  options.TlsMode = mode;
  options.Logins = {kUser + ":" + password};
  return options;
}

} // namespace

// Both programs, TLS from the first byte and STARTTLS, each with a login:
// the server stores what a plain run stores, byte for byte, and the log says
// how the connection was secured and who logged in.
TEST_F(SecureRunTest, BothProgramsSendThroughTlsAndALoginWhatAPlainRunSends) {
  const std::string dotted = dir.Write("dotted.txt", ".\r\n..two\r\n.\nend");
  std::string binary;
  for (int i = 0; i < 200000; ++i)
    binary += static_cast<char>((i * 131 + i / 7) & 0xFF);
  const std::string large = dir.Write("large.bin", binary);
  const Lines recipients = {"Ann <ann@example.org>", dotted, large, "bob@example.org", dotted};

  SmtpSink plain;
  WriteMails(plain.Port(), recipients);
  ASSERT_EQ(Batch().Status, 0);
  const auto reference = plain.WaitForMails(2);
  ASSERT_EQ(reference.size(), 2u);

  for (const std::string mode : {"implicit", "starttls"}) {
    SCOPED_TRACE(mode);
    SmtpSink sink(TlsSink(mode));
    WriteAccounts(Account(sink.Port(), mode, CommandSource()));
    WriteMails(sink.Port(), recipients);

    ResetForm();
    Start();
    ASSERT_TRUE(Close());
    const Lines windowLog = LogBody();
    const auto connected = std::find(windowLog.begin(), windowLog.end(), ": Connected");
    ASSERT_LT(connected + 3, windowLog.end());
    EXPECT_THAT(connected[1], testing::MatchesRegex(": TLSv1\\.3 \\(TLS_[A-Z0-9_]+\\), "
                                                    "certificate of localhost verified"));
    EXPECT_EQ(connected[2], ": Logged in as " + kUser);
    EXPECT_EQ(connected[3], ": Sending message...");
    EXPECT_EQ(std::count(windowLog.begin(), windowLog.end(), ": Success"), 2);
    EXPECT_THAT(dialogs.Texts("Password"), ElementsAre());

    std::filesystem::remove(dir.File("Farnpost.OUT"));
    const ProgramOutcome batch = Batch();
    EXPECT_EQ(batch.Status, 0) << batch.Out << batch.Err;
    EXPECT_EQ(batch.Err, "");
    EXPECT_EQ(LogBody(), windowLog);

    const auto mails = sink.WaitForMails(4);
    ASSERT_EQ(mails.size(), 4u);
    for (std::size_t i = 0; i < mails.size(); ++i) {
      EXPECT_EQ(mails[i].Tls, "TLSv1.3");
      EXPECT_EQ(mails[i].Auth, kUser);
      EXPECT_EQ(mails[i].Helo, "tester.localhost");
      EXPECT_EQ(mails[i].RcptTo, reference[i % 2].RcptTo);
      EXPECT_TRUE(WithoutTimes(mails[i].Data) == WithoutTimes(reference[i % 2].Data))
          << "mail " << i << " differs from the plain run's";
    }
  }
}

// The window asks for a password only where the account names no source,
// once per run however many mails the run sends; a new run asks again.
TEST_F(SecureRunTest, TheWindowAsksForAMissingPasswordOncePerRun) {
  SmtpSink sink(TlsSink("starttls"));
  WriteAccounts(Account(sink.Port(), "starttls", ""));
  WriteMails(sink.Port(), {"ann@example.org", "bob@example.org", "carol@example.org"});
  const std::string prompt = "Password of " + kUser + " at localhost:";

  dialogs.PasswordAnswers = {kSecret};
  Start();
  EXPECT_EQ(sink.WaitForMails(3).size(), 3u);
  EXPECT_THAT(dialogs.Calls, testing::Contains(DialogCall{"Password", "Password", prompt}));
  EXPECT_EQ(dialogs.Texts("Password").size(), 1u);
  ASSERT_TRUE(Close());

  // A new window, a new run: the password of the last run is gone.
  ResetForm();
  dialogs.PasswordAnswers = {kSecret};
  dialogs.ChooseAnswer = "Send all";
  Start();
  EXPECT_EQ(sink.WaitForMails(6).size(), 6u);
  EXPECT_EQ(dialogs.Texts("Password").size(), 1u);
  ASSERT_TRUE(Close());

  // Declined: no mail goes out, the question is not asked again in the run.
  ResetForm();
  dialogs.PasswordAnswers = {std::nullopt};
  Start();
  ASSERT_TRUE(Close());
  EXPECT_EQ(sink.Count(), 6);
  EXPECT_EQ(dialogs.Texts("Password").size(), 1u);
  const std::string none = "No password was given for " + kUser + "; nothing was sent";
  EXPECT_THAT(dialogs.Texts("Error"), ElementsAre(platform::ErrorBoxText(none)));
  EXPECT_THAT(LogBody(),
              ElementsAre(": ---Failure Sending Mail to ann@example.org!---", ": Reason: " + none,
                          ": ---Failure Sending Mail to bob@example.org!---",
                          ": Reason: Not sent: " + none,
                          ": ---Failure Sending Mail to carol@example.org!---",
                          ": Reason: Not sent: " + none, ": ***** END OF LOG-FILE *****"));
}

// The real password dialog: its field shows no character of what is typed.
TEST_F(SecureRunTest, ThePasswordDialogHidesWhatIsTyped) {
  platform::QtDialogs real("Farnpost Vers.1.0");
  platform::Secret typed;
  QLineEdit::EchoMode mode = QLineEdit::Normal;
  QTimer::singleShot(0, [&] {
    QWidget* dialog = QApplication::activeModalWidget();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), "Password");
    auto* field = dialog->findChild<QLineEdit*>("password");
    ASSERT_NE(field, nullptr);
    mode = field->echoMode();
    field->setText(QString::fromStdString(kSecret));
    QMetaObject::invokeMethod(dialog, "accept");
  });
  ASSERT_TRUE(real.Password("Password", "Password of " + kUser + " at localhost:", typed));
  EXPECT_EQ(mode, QLineEdit::Password);
  EXPECT_EQ(typed.View(), kSecret);
}

// farnpost-batch never asks: with a login and no password source it sends
// nothing and says why, before any connection. Without a desktop session
// (cron, systemd) there is no keyring to look in, and the text says what
// serves there instead.
TEST_F(SecureRunTest, TheBatchProgramRefusesToStartWithoutAPasswordSource) {
  ScriptedServer server({S::Send("220 server.test ESMTP\r\n"), S::ExpectLine()});
  WriteAccounts(Account(server.Port(), "starttls", ""));
  WriteMails(server.Port(), {"ann@example.org", "bob@example.org"});
  const std::string account =
      "The account provider logs in as " + kUser + ", but names no password-command or password, ";
  struct Case {
    std::optional<std::string> bus;
    std::string reason;
  } cases[] = {
      {std::nullopt, account +
                         "and there is no session keyring to look in (no desktop session, as "
                         "under cron or systemd): add a password-command to the account in " +
                         config.File("farnpost/accounts") +
                         ", or a password line with that file kept yours alone (chmod 600); "
                         "nobody can be asked here, so nothing was sent"},
      // A session whose keyring cannot be reached holds no password either.
      {"unix:path=" + output.File("no-bus"),
       account + "and the keyring holds none; nobody can be asked here, so nothing was sent"},
  };
  for (const Case& c : cases) {
    if (c.bus && ::access("/usr/bin/secret-tool", X_OK) != 0) continue;
    SCOPED_TRACE(c.bus.value_or("no bus"));
    ScopedVariable bus("DBUS_SESSION_BUS_ADDRESS", c.bus);
    std::filesystem::remove(dir.File("Farnpost.OUT"));
    const ProgramOutcome batch = Batch();
    EXPECT_EQ(batch.Status, 2);
    EXPECT_EQ(batch.Out, "");
    EXPECT_EQ(batch.Err, "farnpost-batch: " + c.reason + "\n");
    EXPECT_THAT(LogBody(), ElementsAre(": " + c.reason, ": ***** END OF LOG-FILE *****"));
  }
  EXPECT_EQ(server.Accepted(), 0);
}

// An account with "ehlo on" makes a plain relay connection say EHLO, and
// the mail then goes pipelined: the server reads the whole group before it
// answers any of it.
TEST_F(SecureRunTest, AnAccountWithEhloOnSendsPipelinedOverAPlainConnection) {
  ScriptedServer server({S::Send("220 relay.test ESMTP\r\n"), S::ExpectLine(),
                         S::Send("250-relay.test\r\n250 PIPELINING\r\n"), S::ReadUntil("DATA\r\n"),
                         S::Send("250 Sender\r\n250 Recipient\r\n354 Go on\r\n"),
                         S::ReadUntil("\r\n.\r\n"), S::Send("250 Queued\r\n"), S::ExpectLine(),
                         S::Send("221 Bye\r\n")});
  WriteAccounts(
      "account relay\nhost localhost\nport " + std::to_string(server.Port()) + "\nehlo on\n", 0600);
  WriteMails(server.Port(), {"ann@example.org"});
  const ProgramOutcome batch = Batch();
  EXPECT_EQ(batch.Status, 0) << batch.Out << batch.Err;
  const Lines lines = server.Lines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(Lines(lines.begin(), lines.begin() + 4),
            (Lines{"EHLO tester.localhost", "MAIL FROM:<sender@example.org>",
                   "RCPT TO:<ann@example.org>", "DATA"}));
  EXPECT_EQ(lines.back(), "QUIT");
}

// Faults of the accounts file stop a run before it sends, with the file,
// the line and the fault; a password line counts only in a file that its
// owner alone may read.
TEST_F(SecureRunTest, FaultsOfTheAccountsFileNameFileLineAndFault) {
  // A run that wrongly got as far as the server ends there, not in a wait.
  ScriptedServer server({S::Send("220 server.test ESMTP\r\n"), S::ExpectLine(), S::Close()});
  WriteMails(server.Port(), {"ann@example.org"});
  const std::string path = config.File("farnpost/accounts");
  const auto passwordLineRefused = [&path](const std::string& mode) {
    return path + ":5: a password line in a file that others may read or that is not yours (mode " +
           mode + "); it is not used. Make it yours alone (chmod 600 " + path +
           "), or use password-command";
  };
  const std::string passwordLine =
      "account a\nhost x\ntls implicit\nuser u\npassword " + kSecret + "\n";
  struct Case {
    std::string text;
    unsigned mode;
    std::string fault;
    bool othersFile = false; // the file belongs to another user (nobody)
  } cases[] = {
      {"account a\nhost localhost\nport 70000\n", 0600,
       path + ":3: port must be a number from 1 to 65535, not '70000'"},
      {"host localhost\n", 0600, path + ":1: 'host' before the first 'account NAME' line"},
      {"account a\nhost x\ntls sometimes\n", 0600,
       path + ":3: tls must be implicit, starttls or off, not 'sometimes'"},
      {"account a\nhost x\nuser u\nuser v\n", 0600, path + ":4: 'user' a second time in account a"},
      {"account a\nhost x\nehlo maybe\n", 0600, path + ":3: ehlo must be on or off, not 'maybe'"},
      {"account a\n\n# note\nhost x\nsmtp-port 1\n", 0600,
       path + ":5: unknown setting 'smtp-port'"},
      {"account a\nhost x\nport 25\nuser u\npassword-command true\n", 0600,
       path + ":1: account a: a login without TLS: a password is never sent in clear (say tls "
              "implicit or tls starttls)"},
      {passwordLine, 0644, passwordLineRefused("644")},
      {passwordLine, 0640, passwordLineRefused("640")},
      {passwordLine, 0620, passwordLineRefused("620")},
      {passwordLine, 0600, passwordLineRefused("600"), true},
      {"account a\nhost x\nca-file " + dir.File("none.pem") + "\n", 0600,
       path + ":3: ca-file " + dir.File("none.pem") + ": No such file or directory"},
      // Two blocks for one server: the second would never be used.
      {"account a\nhost localhost\nport 587\n\naccount b\nhost LOCALHOST\nport 587\n", 0600,
       path + ":5: account b is for LOCALHOST port 587, as account a on line 1 is; keep one of "
              "them"},
      {"account a\nhost x\nport 25\naccount b\nhost x\naccount c\nhost x\n", 0600,
       path + ":6: account c is for every port of x, as account b on line 4 is; keep one of them"},
      // Without a port, the port of the run decides its TLS; this one has none.
      {"account a\nhost localhost\nuser u\npassword-command true\n", 0600,
       path + ":1: account a logs in, but names no tls, and port " + std::to_string(server.Port()) +
           " has no TLS of its own (465 has implicit, 587 starttls): a password is never sent "
           "in clear; say tls implicit or tls starttls. Nothing was sent"},
  };
  // The suite runs as root, which may give a file away.
  const passwd* nobody = ::getpwnam("nobody");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + (c.othersFile ? " (another user's)" : ""));
    WriteAccounts(c.text, c.mode);
    if (::chown(path.c_str(), c.othersFile && nobody ? nobody->pw_uid : ::geteuid(), -1) != 0) {
      ASSERT_TRUE(c.othersFile) << std::strerror(errno);
      std::cout << "A file of another user cannot be made here (" << std::strerror(errno)
                << "); that case is left out\n";
      continue;
    }
    std::filesystem::remove(dir.File("Farnpost.OUT")); // the log goes on from run to run
    const ProgramOutcome batch = Batch();
    EXPECT_EQ(batch.Status, 2);
    EXPECT_EQ(batch.Err, "farnpost-batch: " + c.fault + "\n");
    EXPECT_THAT(LogBody(), ElementsAre(": " + c.fault, ": ***** END OF LOG-FILE *****"));
    ExpectNoSecret("the output", batch.Out + batch.Err);
    ExpectNoSecret("the log", ReadFile(dir.File("Farnpost.OUT")));
  }
  EXPECT_EQ(server.Accepted(), 0);

  // The window shows the same fault in its error box.
  WriteAccounts(cases[0].text, cases[0].mode);
  Start();
  EXPECT_THAT(dialogs.Texts("Error"), ElementsAre(platform::ErrorBoxText(cases[0].fault)));
}

// A password line in a file of its owner's alone, an account's own CA in
// place of the system's trust, and XOAUTH2 refused where the server does not
// offer it.
TEST_F(SecureRunTest, APasswordLineAndTheAccountsOwnCa) {
  ScopedVariable noTrust("SSL_CERT_FILE", std::nullopt);
  SmtpSink sink(TlsSink("implicit"));
  WriteMails(sink.Port(), {"ann@example.org"});
  WriteAccounts(Account(sink.Port(), "implicit", "password \"" + kSecret + "\"\n"));
  ProgramOutcome batch = Batch();
  // A certificate refused is refused for every mail: the run as a whole is.
  EXPECT_EQ(batch.Status, 4);
  EXPECT_THAT(batch.Out, HasSubstr("failed: Certificate of localhost rejected: unknown issuer"));

  WriteAccounts(Account(sink.Port(), "implicit", "password \"" + kSecret + "\"\n",
                        "ca-file " + TestPki::Get().CaFile() + "\n"));
  batch = Batch();
  EXPECT_EQ(batch.Status, 0) << batch.Out << batch.Err;
  ASSERT_EQ(sink.WaitForMails(1).size(), 1u);
  EXPECT_EQ(sink.Mails()[0].Auth, kUser);

  WriteAccounts(Account(sink.Port(), "implicit", CommandSource(),
                        "auth xoauth2\nca-file " + TestPki::Get().CaFile() + "\n"));
  batch = Batch();
  EXPECT_EQ(batch.Status, 4);
  EXPECT_THAT(batch.Out, HasSubstr("failed: localhost offers login by LOGIN PLAIN only; the "
                                   "account allows XOAUTH2; nothing was sent"));
}

// The hostile servers, each met by farnpost-batch with two mails. For each:
// nothing in clear but EHLO and STARTTLS, the text on the mail's line, on
// standard error and in the log, and what becomes of the second mail. A
// fault that another try would meet again (no STARTTLS, a bad certificate,
// an injection, a refused login, no login offered) stops the run after one
// connection, and the second mail is logged as not sent; a passing fault
// (454, a drop) lets the second mail try again, here on a good server.
TEST_F(SecureRunTest, HostileServersAndTheMailsAfterThem) {
  const std::string greeting = "220 server.test ESMTP\r\n";
  struct Case {
    const char* what;
    std::vector<S::Step> first;
    std::string failure;
    bool stops;
    Lines clear;
  } cases[] = {
      {"STARTTLS not offered",
       {S::Send(greeting), S::ExpectLine(), S::Send(Ehlo(false, "PLAIN"))},
       "localhost does not offer STARTTLS, and TLS is required; nothing was sent",
       true,
       {"EHLO tester.localhost"}},
      {"STARTTLS refused with 454",
       {S::Send(greeting), S::ExpectLine(), S::Send(Ehlo(true, "PLAIN")), S::ExpectLine(),
        S::Send("454 4.7.0 TLS not available\r\n")},
       "localhost refused STARTTLS (454 4.7.0 TLS not available), and TLS is required; nothing "
       "was sent",
       false,
       {"EHLO tester.localhost", "STARTTLS"}},
      {"bytes injected after the STARTTLS reply",
       {S::Send(greeting), S::ExpectLine(), S::Send(Ehlo(true, "PLAIN")), S::ExpectLine(),
        S::Send("220 Go ahead\r\n250 AUTH PLAIN\r\n"), S::ReadBytes(5), S::Close()},
       "localhost sent more after its STARTTLS reply, before TLS began: someone may be tampering "
       "with the connection; it was ended",
       true,
       {"EHLO tester.localhost", "STARTTLS"}},
      {"a certificate for another name",
       UpToTls("wrong-name"),
       "Certificate of localhost rejected: wrong name (it is for mail.other.test)",
       true,
       {"EHLO tester.localhost", "STARTTLS"}},
      {"an expired certificate",
       UpToTls("expired"),
       "Certificate of localhost rejected: expired (valid until ",
       true,
       {"EHLO tester.localhost", "STARTTLS"}},
      {"a self-signed certificate",
       UpToTls("self-signed"),
       "Certificate of localhost rejected: self-signed (no authority vouches for it)",
       true,
       {"EHLO tester.localhost", "STARTTLS"}},
      {"a login refused with 535",
       Then(UpToTls(), {S::ExpectLine(), S::Send(Ehlo(false, "PLAIN")), S::ExpectLine(),
                        S::Send("535 5.7.8 Authentication credentials invalid\r\n"),
                        S::ExpectLine(), S::Send("221 Bye\r\n")}),
       "Login as " + kUser + " to localhost refused: 535 5.7.8 Authentication credentials invalid",
       true,
       {"EHLO tester.localhost", "STARTTLS"}},
      {"no AUTH offered while the account has a user",
       Then(UpToTls(),
            {S::ExpectLine(), S::Send(Ehlo(false, "")), S::ExpectLine(), S::Send("221 Bye\r\n")}),
       "localhost offers no login (AUTH), but the account logs in as " + kUser +
           "; nothing was sent",
       true,
       {"EHLO tester.localhost", "STARTTLS"}},
      {"a drop in the middle of the handshake",
       {S::Send(greeting), S::ExpectLine(), S::Send(Ehlo(true, "PLAIN")), S::ExpectLine(),
        S::Send("220 Go ahead\r\n"), S::ReadBytes(5), S::Close()},
       "The connection to localhost closed during the TLS handshake",
       false,
       {"EHLO tester.localhost", "STARTTLS"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A run that tried again would find a good server the second time.
    ScriptedServer server(S::Scripts({c.first, GoodSession()}));
    WriteAccounts(Account(server.Port(), "starttls", CommandSource()));
    WriteMails(server.Port(), {"ann@example.org", "bob@example.org"});
    std::filesystem::remove(dir.File("Farnpost.OUT"));

    const ProgramOutcome batch = Batch();
    EXPECT_EQ(batch.Status, c.stops ? 4 : 1);
    const Lines out = OutLines(batch.Out);
    ASSERT_EQ(out.size(), 3u) << batch.Out;
    EXPECT_THAT(out[0], StartsWith("[1/2] ann@example.org  failed: " + c.failure));
    EXPECT_THAT(batch.Err, StartsWith("farnpost-batch: " + c.failure));
    const Lines log = LogBody();
    ASSERT_GE(log.size(), 4u);
    EXPECT_EQ(log[0], ": ---Failure Sending Mail to ann@example.org!---");
    EXPECT_THAT(log[1], StartsWith(": Reason: " + c.failure));
    if (c.stops) {
      EXPECT_THAT(out[1], StartsWith("[2/2] bob@example.org  not sent: " + c.failure));
      EXPECT_EQ(log[2], ": ---Failure Sending Mail to bob@example.org!---");
      EXPECT_THAT(log[3], StartsWith(": Reason: Not sent: " + c.failure));
      EXPECT_EQ(server.Accepted(), 1);
    } else {
      EXPECT_EQ(out[1], "[2/2] bob@example.org  sent");
      EXPECT_EQ(server.Accepted(), 2);
      EXPECT_THAT(log, testing::Contains(": Logged in as " + kUser));
    }
    EXPECT_EQ(out[2], std::string("2 mails: ") +
                          (c.stops ? "0 sent, 1 failed, 1 not sent; --resume sends the rest"
                                   : "1 sent, 1 failed") +
                          "; log: Farnpost.OUT");
    if (!c.stops) {
      ASSERT_TRUE(server.WaitFinished());
    }
    // Only what the first connection received in clear: EHLO and STARTTLS
    // (the later ones are TLS sessions of their own).
    Lines clear = server.ClearLines();
    clear.erase(
        std::find_if(clear.begin(), clear.end(),
                     [](const std::string& line) { return !line.empty() && line[0] == '\x16'; }),
        clear.end());
    if (!c.stops && clear.size() > c.clear.size()) clear.resize(c.clear.size());
    EXPECT_THAT(clear, ElementsAreArray(c.clear));
    ExpectNoSecret("the output", batch.Out + batch.Err);
    ExpectNoSecret("the log", ReadFile(dir.File("Farnpost.OUT")));
  }
}

// A server that offers only TLS 1.1 and 1.0 is refused, even where the
// user's OpenSSL configuration lowers the security level and the least
// version, as one may for an old server elsewhere: the secret never goes
// over a version with known breaks.
TEST_F(SecureRunTest, AServerWithOnlyTls11OrOlderIsRefusedWhateverTheUsersOpenSslSays) {
  const std::string userConfig = output.Write("openssl.cnf", "openssl_conf = init\n"
                                                             "[init]\n"
                                                             "ssl_conf = ssl\n"
                                                             "[ssl]\n"
                                                             "system_default = old_servers\n"
                                                             "[old_servers]\n"
                                                             "MinProtocol = TLSv1\n"
                                                             "CipherString = DEFAULT@SECLEVEL=0\n");
  ScopedVariable openssl("OPENSSL_CONF", userConfig);
  const TestPki& pki = TestPki::Get();
  ScriptedServer server({S::OldTls(pki.Certificate("server"), pki.Key("server")),
                         S::Send("220 old.test ESMTP\r\n"), S::ExpectLine(),
                         S::Send(Ehlo(false, "PLAIN")), S::ExpectLine(),
                         // A client that got this far ends here, not in a wait.
                         S::Send("235 2.7.0 Accepted\r\n"), S::Close()});
  WriteAccounts(Account(server.Port(), "implicit", CommandSource()));
  WriteMails(server.Port(), {"ann@example.org"});
  const ProgramOutcome batch = Batch();
  const std::string failure =
      "TLS handshake with localhost failed: no common TLS version (TLS 1.2 or later is required)";
  EXPECT_EQ(batch.Status, 1) << batch.Out << batch.Err;
  EXPECT_THAT(OutLines(batch.Out), ElementsAre("[1/1] ann@example.org  failed: " + failure,
                                               "1 mail: 0 sent, 1 failed; log: Farnpost.OUT"));
  EXPECT_THAT(LogBody(), testing::Contains(": Reason: " + failure));
  EXPECT_EQ(server.TlsSessions(), 0);
  EXPECT_EQ(server.Lines(), Lines{});
}

// A server that falls silent in the middle of the handshake: --timeout ends
// the wait, and the next mail connects anew; in the window the close
// request ends it.
TEST_F(SecureRunTest, ASilentHandshakeEndsWithTheTimeOutOrTheCloseRequest) {
  const std::vector<S::Step> silent = {S::Send("220 server.test ESMTP\r\n"),
                                       S::ExpectLine(),
                                       S::Send(Ehlo(true, "PLAIN")),
                                       S::ExpectLine(),
                                       S::Send("220 Go ahead\r\n"),
                                       S::ReadBytes(5),
                                       S::Silent()};
  {
    ScriptedServer server(S::Scripts({silent, GoodSession()}));
    WriteAccounts(Account(server.Port(), "starttls", CommandSource()));
    WriteMails(server.Port(), {"ann@example.org", "bob@example.org"});
    const auto start = Clock::now();
    const ProgramOutcome batch = Batch({"--timeout", "1"});
    EXPECT_GE(Clock::now() - start, 1s);
    EXPECT_EQ(batch.Status, 1);
    EXPECT_THAT(OutLines(batch.Out),
                ElementsAre("[1/2] ann@example.org  failed: Timed out waiting for the server after "
                            "1 second",
                            "[2/2] bob@example.org  sent",
                            "2 mails: 1 sent, 1 failed; log: Farnpost.OUT"));
    EXPECT_EQ(server.Accepted(), 2);
  }
  {
    ScriptedServer server(silent);
    WriteAccounts(Account(server.Port(), "starttls", CommandSource()));
    WriteMails(server.Port(), {"ann@example.org", "bob@example.org"});
    std::filesystem::remove(dir.File("Farnpost.OUT"));
    ResetForm();
    // The close request comes once the client's first flight has arrived.
    QTimer poll;
    poll.setInterval(5);
    QObject::connect(&poll, &QTimer::timeout, [&] {
      if (server.Received().size() > 40) {
        poll.stop();
        Form().close();
      }
    });
    poll.start();
    Start();
    ASSERT_TRUE(WaitClosed());
    const Lines log = LogBody();
    EXPECT_THAT(log, testing::Contains(": ---Failure Sending Mail to ann@example.org!---"));
    EXPECT_THAT(log, testing::Contains(": ---Failure Sending Mail to bob@example.org!---"));
    EXPECT_EQ(log.back(), ": ***** END OF LOG-FILE *****");
    EXPECT_EQ(server.Accepted(), 1);
  }
}

// A login refused in the window: one error box, the rest of the run not
// sent, and the server asked for the login once.
TEST_F(SecureRunTest, ARefusedLoginInTheWindowIsShownOnceAndStopsTheRun) {
  SmtpSink sink(TlsSink("starttls", "another-password"));
  WriteAccounts(Account(sink.Port(), "starttls", CommandSource()));
  WriteMails(sink.Port(), {"ann@example.org", "bob@example.org", "carol@example.org"});
  Start();
  ASSERT_TRUE(Close());
  const std::string refused =
      "Login as " + kUser + " to localhost refused: 535 5.7.8 Authentication credentials invalid";
  EXPECT_THAT(dialogs.Texts("Error"), ElementsAre(platform::ErrorBoxText(refused)));
  EXPECT_EQ(dialogs.Texts("Confirm").size(), 1u);
  EXPECT_EQ(sink.Count(), 0);
  EXPECT_THAT(LogBody(),
              ElementsAre(": ---Failure Sending Mail to ann@example.org!---",
                          ": Reason: " + refused,
                          ": ---Failure Sending Mail to bob@example.org!---",
                          ": Reason: Not sent: " + refused,
                          ": ---Failure Sending Mail to carol@example.org!---",
                          ": Reason: Not sent: " + refused, ": ***** END OF LOG-FILE *****"));
  for (const auto& call : dialogs.Calls)
    ExpectNoSecret("a dialog", call.Text);
}

// The secret reaches the server and nothing else: not the log, not the
// program's output, not the argument list of any program it starts (looked
// at while they run), not the window's dialogs or status texts.
TEST_F(SecureRunTest, TheSecretIsInNoLogNoOutputAndNoArgumentList) {
  SmtpSink sink(TlsSink("starttls"));
  // The command takes a moment, so that it is seen running.
  const std::string slow = output.Write("slow-secret.sh", "sleep 0.5\ncat '" + secretFile_ + "'\n");
  WriteAccounts(Account(sink.Port(), "starttls", "password-command /bin/sh '" + slow + "'\n"));
  WriteMails(sink.Port(), {"ann@example.org", "bob@example.org"});

  std::map<pid_t, std::string> seen;
  const ProgramOutcome batch = Batch({}, [&](pid_t pid) {
    const auto end = Clock::now() + 30s;
    const auto running = [pid] {
      siginfo_t info{};
      return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
             info.si_pid == 0;
    };
    while (running() && Clock::now() < end) {
      for (const auto& [child, cmdline] : Descendants(pid))
        if (!cmdline.empty()) seen[child] = cmdline;
      std::this_thread::sleep_for(1ms);
    }
  });
  EXPECT_EQ(batch.Status, 0) << batch.Out << batch.Err;
  EXPECT_EQ(sink.WaitForMails(2).size(), 2u);
  bool sawCommand = false;
  for (const auto& [pid, cmdline] : seen) {
    ExpectNoSecret("the arguments of " + std::to_string(pid), cmdline);
    sawCommand = sawCommand || cmdline.find(slow) != std::string::npos;
  }
  EXPECT_TRUE(sawCommand) << "the password command was not seen running";
  ExpectNoSecret("the output", batch.Out + batch.Err);
  ExpectNoSecret("the log", ReadFile(dir.File("Farnpost.OUT")));

  // The window, with the password typed.
  WriteAccounts(Account(sink.Port(), "starttls", ""));
  std::filesystem::remove(dir.File("Farnpost.OUT"));
  dialogs.PasswordAnswers = {kSecret};
  dialogs.ChooseAnswer = "Send all";
  Start();
  ASSERT_TRUE(Close());
  EXPECT_EQ(sink.WaitForMails(4).size(), 4u);
  ExpectNoSecret("the log", ReadFile(dir.File("Farnpost.OUT")));
  for (const auto& status : StatusHistory())
    ExpectNoSecret("the status bar", status);
  for (const auto& call : dialogs.Calls)
    ExpectNoSecret("a dialog", call.Text);
}

// The desktop's keyring holds the password: farnpost-batch finds it there,
// through secret-tool, in a session of the test's own (D-Bus and
// gnome-keyring).
TEST_F(SecureRunTest, ThePasswordComesFromTheKeyring) {
  for (const char* program :
       {"/usr/bin/dbus-run-session", "/usr/bin/gnome-keyring-daemon", "/usr/bin/secret-tool"})
    if (::access(program, X_OK) != 0) GTEST_SKIP() << program << " is not installed";
  SmtpSink sink(TlsSink("implicit"));
  WriteAccounts(Account(sink.Port(), "implicit", ""));
  WriteMails(sink.Port(), {"ann@example.org"});
  TempDir home;
  // The keyring's own unlock password and the stored secret come on
  // standard input, never as arguments.
  const std::string session = output.Write(
      "session.sh",
      "eval \"$(printf unlock | gnome-keyring-daemon --unlock --components=secrets)\"\n"
      "cat \"$1\" | secret-tool store --label=Farnpost service farnpost "
      "host localhost user " +
          kUser + " || exit 99\nexec \"$2\"\n");
  ScopedVariable homeVariable("HOME", home.Path());
  ScopedVariable runtime("XDG_RUNTIME_DIR", home.Path());
  std::string command = "/usr/bin/dbus-run-session -- /bin/sh '" + session + "' '" + secretFile_ +
                        "' " + FARNPOST_BATCH + " >'" + output.File("out") + "' 2>'" +
                        output.File("err") + "'";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 99) GTEST_SKIP() << "no keyring could be started here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << ReadFile(output.File("out")) << ReadFile(output.File("err"));
  ASSERT_EQ(sink.WaitForMails(1).size(), 1u);
  EXPECT_EQ(sink.Mails()[0].Auth, kUser);
  ExpectNoSecret("the output", ReadFile(output.File("out")));
}

namespace {

// The processes whose command line holds the marker, zombies left out: what
// a password command may leave behind.
std::vector<pid_t> ProcessesWith(const std::string& marker) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  while (const dirent* entry = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    const std::string path = "/proc/" + std::string(entry->d_name);
    std::string cmdline = ReadFile(path + "/cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(marker) == std::string::npos) continue;
    const std::string stat = ReadFile(path + "/stat");
    const auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') continue;
    found.push_back(pid);
  }
  ::closedir(proc);
  return found;
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A sink on a port of its own choosing (465, 587), where this machine lets
// the test have it: root, with no server of the machine's own on it (the
// tests' network namespace has none). Another test of this file may hold
// the port for a moment.
std::unique_ptr<SmtpSink> SinkOnPort(int port, SinkOptions options) {
  options.Port = port;
  const auto end = Clock::now() + 30s;
  for (;;) {
    // Only a port in use is worth waiting for.
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool bound = ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    const int error = errno;
    ::close(probe);
    if (bound) {
      try {
        return std::make_unique<SmtpSink>(options);
      } catch (const std::exception&) {
      }
    } else if (error != EADDRINUSE) {
      return nullptr;
    }
    if (Clock::now() > end) return nullptr;
    std::this_thread::sleep_for(200ms);
  }
}

} // namespace

// On the submission ports a block needs neither port nor tls: 465 takes TLS
// from the first byte, 587 STARTTLS, with the login, and a block for
// another port of the same host stands beside it.
TEST_F(SecureRunTest, OnTheSubmissionPortsABlockWithoutPortOrTlsTakesThePortsTls) {
  WriteAccounts("account provider\nhost localhost\nuser " + kUser + "\n" + CommandSource() +
                "\naccount relay\nhost localhost\nport 25\n");
  for (const auto& [port, mode] : {std::pair{465, "implicit"}, std::pair{587, "starttls"}}) {
    SCOPED_TRACE(port);
    const auto sink = SinkOnPort(port, TlsSink(mode));
    if (!sink) GTEST_SKIP() << "port " << port << " of 127.0.0.1 cannot be had here";
    WriteMails(port, {"ann@example.org"});
    std::filesystem::remove(dir.File("Farnpost.OUT"));
    const ProgramOutcome batch = Batch();
    EXPECT_EQ(batch.Status, 0) << batch.Out << batch.Err;
    ASSERT_EQ(sink->WaitForMails(1).size(), 1u);
    EXPECT_EQ(sink->Mails()[0].Tls, "TLSv1.3");
    EXPECT_EQ(sink->Mails()[0].Auth, kUser);
    EXPECT_THAT(LogBody(), testing::Contains(": Logged in as " + kUser));
  }
}

// A server that wants a login (530) which no account makes: the message
// names the accounts file and the host and port to add, or the account that
// names no user, and the rest of the run is not sent. On 587 against a real
// server (where the port can be had), and on a plain port, where the
// account must say tls too.
TEST_F(SecureRunTest, AServerThatWantsALoginSaysWhatToAddToTheAccounts) {
  const std::string path = config.File("farnpost/accounts");
  const std::string refusal = "530 5.7.0 Authentication required";
  struct Case {
    const char* what;
    int port; // 0: a scripted plain server's
    std::string accounts;
    std::string failure;
  } cases[] = {
      {"587, no account", 587, "",
       "localhost asks for a login (" + refusal + "), and no account in " + path +
           " is for localhost port 587: add one there with host localhost, port 587, user and "
           "password-command; nothing was sent"},
      {"587, an account without a user", 587, "# TLS only\naccount relay\nhost localhost\n",
       "localhost asks for a login (" + refusal + "), and the account relay (" + path +
           ":2) names no user: add user and password-command to it; nothing was sent"},
      {"a plain port, no account", 0, "",
       "localhost asks for a login (" + refusal + "), and no account in " + path +
           " is for localhost port {port}: add one there with host localhost, port {port}, tls "
           "starttls, user and password-command; nothing was sent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<SmtpSink> sink;
    std::unique_ptr<ScriptedServer> scripted;
    int port = c.port;
    if (port != 0) {
      sink = SinkOnPort(port, TlsSink("starttls"));
      if (!sink) continue;
    } else {
      scripted = std::make_unique<ScriptedServer>(std::vector<S::Step>{
          S::Send("220 server.test ESMTP\r\n"), S::ExpectLine(), S::Send("250 Hello\r\n"),
          S::ExpectLine(), S::Send("250 Reset\r\n"), S::ExpectLine(), S::Send(refusal + "\r\n"),
          S::ExpectLine(), S::Send("221 Bye\r\n")});
      port = scripted->Port();
    }
    std::filesystem::remove(path);
    if (!c.accounts.empty()) WriteAccounts(c.accounts);
    WriteMails(port, {"ann@example.org", "bob@example.org"});
    std::filesystem::remove(dir.File("Farnpost.OUT"));
    std::string failure = c.failure;
    for (std::size_t at; (at = failure.find("{port}")) != std::string::npos;)
      failure.replace(at, 6, std::to_string(port));

    const ProgramOutcome batch = Batch();
    EXPECT_EQ(batch.Status, 4);
    EXPECT_THAT(
        OutLines(batch.Out),
        ElementsAre(
            "[1/2] ann@example.org  failed: " + failure,
            "[2/2] bob@example.org  not sent: " + failure,
            "2 mails: 0 sent, 1 failed, 1 not sent; --resume sends the rest; log: Farnpost.OUT"));
    EXPECT_EQ(batch.Err, "farnpost-batch: " + failure + "\n");
    const Lines log = LogBody();
    EXPECT_THAT(log, testing::Contains(": Reason: " + failure));
    EXPECT_THAT(log, testing::Contains(": Reason: Not sent: " + failure));
    if (sink) {
      EXPECT_EQ(sink->Count(), 0);
    } else {
      EXPECT_EQ(scripted->Lines().back(), "QUIT");
    }
  }
}

// A password command runs in a process group of its own, bounded by
// --timeout and by a stop (SIGTERM): the whole group ends then, and nothing
// of it is left. Its output counts when the command itself ends, whatever
// it left running; the first line of its error output goes to the log (in
// the failure's text when it fails), never when it holds the password.
// Every command is run before the connection: a failing one costs none.
TEST_F(SecureRunTest, APasswordCommandIsBoundedAndLeavesNoProcess) {
  const std::string secret = "'" + secretFile_ + "'";
  const std::string whose =
      "The password-command for the password of " + kUser + " (account provider)";
  struct Case {
    const char* what;
    std::string command;
    Lines options;
    // SIGTERM once the command is seen running; how a stopped run reads is
    // not this test's matter.
    bool stop;
    int status;
    // The mail's line after its address; "sent" for a mail sent.
    std::string outcome;
    // A line the log must hold; empty: no line of what the command said.
    std::string logLine;
  } cases[] = {
      {"it hangs past the time-out",
       "sleep 121.01; cat " + secret,
       {"--timeout", "3"},
       false,
       4,
       "failed: " + whose + " did not end within 3 seconds; it was ended"},
      {"it hangs until SIGTERM", "sleep 121.02; cat " + secret, {"--timeout", "0"}, true},
      {"it closes its output and sleeps", "exec >&- 2>&-; sleep 121.03", {"--timeout", "0"}, true},
      {"it leaves a child holding its output",
       "sleep 121.04 & cat " + secret,
       {},
       false,
       0,
       "sent"},
      {"it fails and says why",
       "echo 'gpg: decryption failed: No secret key' >&2; echo more >&2; sleep 121.05 & exit 2",
       {},
       false,
       4,
       "failed: " + whose + " failed with exit status 2: gpg: decryption failed: No secret key"},
      {"it says something on the side",
       "echo 'note: \\033[2Jcached' >&2; sleep 121.06 & cat " + secret,
       {},
       false,
       0,
       "sent",
       ": The password-command of account provider says: note: \\x1b[2Jcached"},
      {"it writes the password to its error output too",
       "cat " + secret + " >&2; sleep 121.07 & cat " + secret,
       {},
       false,
       0,
       "sent"},
      // The line that says why is left out when what it printed is in it.
      {"it fails naming the password among other words",
       "cat " + secret + "; echo \"token $(cat " + secret +
           ") has expired\" >&2; sleep 121.08 & exit 2",
       {},
       false,
       4,
       "failed: " + whose + " failed with exit status 2"},
      {"it names the password among other words on the side",
       "echo \"using $(cat " + secret + ") from the cache\" >&2; sleep 121.09 & cat " + secret,
       {},
       false,
       0,
       "sent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string marker = c.command.substr(c.command.find("sleep ") + 6, 6);
    ScriptedServer server(GoodSession());
    WriteAccounts(Account(server.Port(), "starttls", "password-command " + c.command + "\n"));
    WriteMails(server.Port(), {"ann@example.org"});
    std::filesystem::remove(dir.File("Farnpost.OUT"));
    const bool hangs = c.stop || c.options == Lines{"--timeout", "3"};
    Clock::time_point seen, gone;
    const ProgramOutcome batch = Batch(c.options, [&](pid_t pid) {
      // The others end at once, maybe before they could be seen.
      if (!hangs) return;
      ASSERT_TRUE(WaitFor([&] { return !ProcessesWith("sleep " + marker).empty(); }, 30s));
      seen = Clock::now();
      if (c.stop) ::kill(pid, SIGTERM);
      EXPECT_TRUE(WaitFor([&] { return ProcessesWith("sleep " + marker).empty(); }, 60s));
      gone = Clock::now();
    });
    if (c.stop) {
      EXPECT_GE(batch.Status, 0) << "it did not end by itself";
    } else {
      EXPECT_EQ(batch.Status, c.status) << batch.Out << batch.Err;
      EXPECT_THAT(OutLines(batch.Out), testing::Contains("[1/1] ann@example.org  " + c.outcome));
    }
    // The command's group, and nothing of it is left.
    const std::vector<pid_t> left = ProcessesWith("sleep " + marker);
    EXPECT_THAT(left, ElementsAre());
    for (const pid_t pid : left)
      ::kill(pid, SIGKILL);
    if (hangs && !c.stop) {
      EXPECT_LT(gone - seen, 4s);
    }
    EXPECT_EQ(server.Accepted(), c.outcome == "sent" ? 1 : 0);
    const std::string log = ReadFile(dir.File("Farnpost.OUT"));
    if (!c.logLine.empty()) {
      EXPECT_THAT(LogBody(), testing::Contains(c.logLine));
    } else {
      EXPECT_THAT(log, Not(HasSubstr("The password-command of account provider says")));
    }
    ExpectNoSecret("the log", log);
    ExpectNoSecret("the output", batch.Out + batch.Err);
  }
}

// In the window a close request ends a password command that hangs, with
// its whole group, before any connection.
TEST_F(SecureRunTest, TheWindowsCloseRequestEndsAPasswordCommand) {
  ScriptedServer server(GoodSession());
  WriteAccounts(Account(server.Port(), "starttls",
                        "password-command sleep 121.11; cat '" + secretFile_ + "'\n"));
  WriteMails(server.Port(), {"ann@example.org", "bob@example.org"});
  When([] { return !ProcessesWith("sleep 121.11").empty(); }, [this] { Form().close(); });
  Start();
  ASSERT_TRUE(WaitClosed());
  EXPECT_THAT(ProcessesWith("sleep 121.11"), ElementsAre());
  EXPECT_EQ(server.Accepted(), 0);
  const Lines log = LogBody();
  EXPECT_THAT(log, testing::Contains(": ---Failure Sending Mail to bob@example.org!---"));
  EXPECT_EQ(log.back(), ": ***** END OF LOG-FILE *****");
  EXPECT_THAT(dialogs.Texts("Error"), ElementsAre());
}
