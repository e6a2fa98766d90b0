// Copies of the accepted mails in the Sent folder, against a real IMAP
// server (a private Dovecot on loopback with a certificate of the tests'
// CA): the folder holds exactly the accepted mails, byte for byte as the SMTP
// server received them, marked seen; a copy that fails (a wrong password, a
// refused certificate, a server without STARTTLS, one that drops the
// connection) is a warning with its reason, and every mail is sent once.
#include "tests/app/AppTesting.h"
#include "tests/app/ProgramRun.h"
#include "tests/support/PrivateDovecot.h"
#include "tests/support/ScopedVariable.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/SmtpSink.h"
#include "tests/support/TestPki.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <gmock/gmock.h>
#include <optional>
#include <regex>

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using S = ScriptedServer;
using Lines = std::vector<std::string>;

namespace {

const std::string kUser = "ann@example.org";
// The marker password: no file, output or argument list of ours may hold it.
const std::string kSecret = "Imap-Marker-7d21";

class SentCopyTest : public AppTest {
protected:
  SentCopyTest()
      : trust_("SSL_CERT_FILE", TestPki::Get().CaFile()),
        bus_("DBUS_SESSION_BUS_ADDRESS", std::nullopt) {
    secretFile_ = output.Write("secret", kSecret + "\n");
  }

  void SetUp() override {
    if (const std::string why = PrivateDovecot::SkipReason(); !why.empty()) GTEST_SKIP() << why;
  }

  std::string Source() const { return "imap-password-command cat '" + secretFile_ + "'\n"; }

  // An account for a plain SMTP sink on port smtp, copying to an IMAP
  // server on imapPort with the given extra lines.
  void WriteAccount(int smtp, int imapPort, const std::string& imap) const {
    WriteAccounts("account relay\nhost localhost\nport " + std::to_string(smtp) +
                  "\nimap-host localhost\nimap-port " + std::to_string(imapPort) + "\n" + imap);
  }

  void WriteMails(int port, const Lines& recipients) {
    Lines control = Settings("localhost", port);
    control.insert(control.end(), recipients.begin(), recipients.end());
    WriteControlFile(control);
  }

  ProgramOutcome Batch(Lines options = {}) {
    if (std::find(options.begin(), options.end(), "--resume") == options.end())
      options.insert(options.begin(), "--send-again");
    options.insert(options.begin(), {FARNPOST_BATCH, "--retries", "0", "--timeout", "20"});
    return RunProgram(options);
  }

  // The report's records (CSV, without the byte-order mark), one line each.
  Lines Report() const {
    std::string text = ReadFile(dir.File("report.csv"));
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
    Lines lines = TextLines(text);
    for (std::string& line : lines)
      if (!line.empty() && line.back() == '\r') line.pop_back();
    return lines;
  }

  std::string Log() const { return ReadFile(dir.File("Farnpost.OUT")); }

  TempDir output;
  std::string secretFile_;

private:
  ScopedVariable trust_;
  ScopedVariable bus_;
};

std::vector<std::string> Sorted(std::vector<std::string> texts) {
  std::sort(texts.begin(), texts.end());
  return texts;
}

// A recipient, a file with lines that begin with dots, and a binary file
// large enough to take several reads, and more than one block (1 MiB) of
// the copy's file once encoded.
Lines Recipients(const TempDir& dir) {
  // A text whose lines begin with dots: stuffed on the way to the SMTP
  // server, and stored without the stuffing.
  dir.Write("Farnpost.TXT", "Dear client,\r\n.\r\n..two\r\n.hidden\r\nend\r\n");
  const std::string dotted = dir.Write("dotted.txt", ".\r\n..two\r\n.\nend");
  std::string binary;
  for (int i = 0; i < 1000000; ++i)
    binary += static_cast<char>((i * 131 + i / 7) & 0xFF);
  const std::string large = dir.Write("large.bin", binary);
  return {"Ann <ann@example.org>", dotted, large, "refused@example.org", "bob@example.org", dotted};
}

} // namespace

// Both ways of TLS: the folder the server marks \Sent is found (its name has
// a blank), or the one the account names is made when missing; the IMAP
// login shares the SMTP account's user and has its own password command.
// The folder holds exactly the accepted mails as the SMTP server stored
// them, seen; the refused mail has no copy, and the report says which.
TEST_F(SentCopyTest, TheSentFolderHoldsExactlyTheAcceptedMailsByteForByte) {
  struct Case {
    const char* name;
    bool starttls;
    std::string specialUse; // the mailbox the server marks \Sent
    std::string setting;    // the account's sent-folder line
    std::string folder;     // where the copies must be
    bool shared;            // the SMTP login's user and password source (over TLS)
  };
  const Case cases[] = {
      {"implicit, marked \\Sent", false, "Sent Messages", "", "Sent Messages", true},
      {"starttls, named and made", true, "", "sent-folder Outbox Copies\n", "Outbox Copies", false},
      {"implicit, nothing marked", false, "", "", "Sent", false},
      // IMAP's own spelling of a name beyond ASCII, as the server keeps it.
      {"named beyond ASCII", false, "",
       "sent-folder \xC3\x89l\xC3\xA9ments envoy\xC3\xA9s & \xF0\x9F\x93\xA8\n",
       "&AMk-l&AOk-ments envoy&AOk-s &- &2D3c6A-", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrivateDovecot imap({"server", {kUser + ":" + kSecret}, c.specialUse});
    SinkOptions options;
    options.RefuseRcpt = {"refused@example.org"};
    if (c.shared) {
      options.TlsCertificate = TestPki::Get().Certificate("server");
      options.TlsKey = TestPki::Get().Key("server");
      options.TlsMode = "implicit";
      options.Logins = {kUser + ":" + kSecret};
    }
    SmtpSink sink(options);
    const std::string login =
        c.shared ? "tls implicit\nuser " + kUser + "\npassword-command cat '" + secretFile_ + "'\n"
                 : "imap-user " + kUser + "\n" + Source();
    WriteAccount(sink.Port(), c.starttls ? imap.StartTlsPort() : imap.ImplicitPort(),
                 login + (c.starttls ? "imap-tls starttls\n" : "imap-tls implicit\n") + c.setting);
    WriteMails(sink.Port(), Recipients(dir));
    std::filesystem::remove(dir.File("Farnpost.OUT"));

    const ProgramOutcome run = Batch({"--report", dir.File("report.csv")});
    EXPECT_EQ(run.Status, 1) << run.Out << run.Err; // the refused recipient
    const auto mails = sink.WaitForMails(2);
    ASSERT_EQ(mails.size(), 2u);
    const auto copies = imap.Messages(kUser, c.folder);
    std::vector<std::string> stored;
    for (const auto& copy : copies) {
      stored.push_back(copy.Bytes);
      EXPECT_TRUE(copy.Seen);
    }
    EXPECT_TRUE(Sorted(stored) == Sorted({mails[0].Data, mails[1].Data}))
        << "the Sent folder holds other bytes than the SMTP server received";

    const std::string log = Log();
    EXPECT_THAT(log, HasSubstr(": Copies of the accepted mails go to the Sent folder"));
    EXPECT_THAT(log, HasSubstr(": Sent folder: 2 saved, 0 failed"));
    EXPECT_THAT(log, Not(HasSubstr("Warning")));
    EXPECT_THAT(log, Not(HasSubstr(kSecret)));
    EXPECT_THAT(run.Out, Not(HasSubstr("Sent folder")));
    const Lines report = Report();
    ASSERT_EQ(report.size(), 4u);
    EXPECT_THAT(report[0], testing::EndsWith(",ended,sent_copy"));
    for (std::size_t i = 1; i < report.size(); ++i) {
      const bool refused = report[i].find("refused@example.org") != std::string::npos;
      EXPECT_THAT(report[i], testing::EndsWith(refused ? "," : ",saved")) << report[i];
    }
  }
}

// A copy that fails never fails its mail: every mail is sent once, the log,
// the report, the summary and the batch program's lines say why the copy
// failed, the exit status is that of the mails, and a resume sends nothing
// again. A failure every copy would meet (a login, a certificate, no
// STARTTLS) is tried once, not once a mail.
TEST_F(SentCopyTest, ACopyThatFailsLeavesEveryMailSentOnceAndSaysWhy) {
  const auto tlsStep = [] {
    return S::Tls(TestPki::Get().Certificate("server"), TestPki::Get().Key("server"));
  };
  struct Case {
    const char* name;
    std::function<std::unique_ptr<PrivateDovecot>()> dovecot; // or a scripted server
    std::vector<std::vector<S::Step>> script;
    bool starttls;
    std::string why;
    bool once; // the server sees one attempt only
  };
  const std::vector<Case> cases = {
      {"wrong password",
       [] {
         return std::make_unique<PrivateDovecot>(DovecotOptions{"server", {kUser + ":other"}});
       },
       {},
       false,
       "Login denied",
       true},
      {"refused certificate",
       [] {
         return std::make_unique<PrivateDovecot>(
             DovecotOptions{"unknown-issuer", {kUser + ":" + kSecret}});
       },
       {},
       true,
       "SSL certificate problem",
       true},
      {"no STARTTLS",
       nullptr,
       {{S::Send("* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready\r\n"), S::ExpectLine(),
         S::Send("* CAPABILITY IMAP4rev1 AUTH=PLAIN\r\nA001 OK done\r\n"), S::Silent()}},
       true,
       "does not offer STARTTLS, and TLS is required; no login was made",
       true},
      {"dropped connection",
       nullptr,
       {{tlsStep(), S::Send("* OK ready\r\n"), S::ExpectLine(), S::Close()},
        {tlsStep(), S::Send("* OK ready\r\n"), S::ExpectLine(), S::Close()}},
       false,
       "the connection ended",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<PrivateDovecot> dovecot = c.dovecot ? c.dovecot() : nullptr;
    std::unique_ptr<ScriptedServer> scripted =
        c.script.empty() ? nullptr
                         : std::make_unique<ScriptedServer>(ScriptedServer::Scripts(c.script));
    const int port = dovecot ? (c.starttls ? dovecot->StartTlsPort() : dovecot->ImplicitPort())
                             : scripted->Port();
    SmtpSink sink;
    WriteAccount(sink.Port(), port,
                 "imap-user " + kUser + "\n" + Source() +
                     (c.starttls ? "imap-tls starttls\n" : "imap-tls implicit\n"));
    WriteMails(sink.Port(), {"ann@example.org", "bob@example.org"});
    std::filesystem::remove(dir.File("Farnpost.OUT"));

    const ProgramOutcome run = Batch({"--report", dir.File("report.csv")});
    EXPECT_EQ(run.Status, 0) << run.Out << run.Err;
    ASSERT_EQ(sink.WaitForMails(2).size(), 2u);
    EXPECT_THAT(run.Out, HasSubstr("[1/2] ann@example.org  copy in the Sent folder failed: "));
    EXPECT_THAT(run.Out, HasSubstr(c.why));
    EXPECT_THAT(run.Out, HasSubstr("warning: 2 copies in the Sent folder failed"));
    const std::string log = Log();
    EXPECT_THAT(log, HasSubstr(": Warning: the copy of the mail to bob@example.org in the Sent "
                               "folder failed: "));
    EXPECT_THAT(log, HasSubstr(c.why));
    EXPECT_THAT(log, HasSubstr("; warning: 2 copies in the Sent folder failed (see the log)"));
    EXPECT_THAT(log, HasSubstr(": Sent folder: 0 saved, 2 failed"));
    EXPECT_THAT(log, Not(HasSubstr(kSecret)));
    const Lines report = Report();
    ASSERT_EQ(report.size(), 3u);
    for (std::size_t i = 1; i < report.size(); ++i)
      EXPECT_THAT(report[i].substr(std::min(report[i].find(",accepted,"), report[i].size())),
                  AllOf(HasSubstr(",accepted,"), testing::ContainsRegex(",\"?failed: ")));
    // The second copy is not tried where every try would meet the same answer.
    const std::string second =
        "copy of the mail to bob@example.org in the Sent folder failed: not tried again: ";
    if (c.once)
      EXPECT_THAT(log, HasSubstr(second));
    else
      EXPECT_THAT(log, Not(HasSubstr(second)));
    if (c.once && dovecot == nullptr) {
      EXPECT_EQ(scripted->Accepted(), 1);
    }
    if (scripted) {
      // No login and no password before TLS.
      for (const std::string& line : scripted->ClearLines()) {
        EXPECT_THAT(line, Not(HasSubstr("LOGIN")));
        EXPECT_THAT(line, Not(HasSubstr("AUTHENTICATE")));
      }
      EXPECT_THAT(scripted->Received(), Not(HasSubstr(kSecret)));
    }

    // Nothing is sent again for a copy.
    const ProgramOutcome resumed = RunProgram({FARNPOST_BATCH, "--resume", "--timeout", "20"});
    EXPECT_EQ(resumed.Status, 0) << resumed.Out << resumed.Err;
    EXPECT_EQ(sink.Count(), 2);
  }
}

// A certificate of the tests' own authority, but for another name than the
// IMAP host's, gets no login and no copy: the name is checked, not only who
// signed it, and the log says which check failed.
TEST_F(SentCopyTest, ACertificateForAnotherNameGetsNoCopy) {
  PrivateDovecot imap({"wrong-name", {kUser + ":" + kSecret}, "Sent"});
  SmtpSink sink;
  WriteAccount(sink.Port(), imap.ImplicitPort(),
               "imap-user " + kUser + "\n" + Source() + "imap-tls implicit\n");
  WriteMails(sink.Port(), {"ann@example.org", "bob@example.org"});

  const ProgramOutcome run = Batch();
  EXPECT_THAT(imap.Messages(kUser, "Sent"), IsEmpty());
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("certificate subject name matches target host name 'localhost'"))
      << run.Out << run.Err;
  EXPECT_THAT(log, Not(HasSubstr(kSecret)));
  // However the run went on, no mail went twice.
  EXPECT_LE(sink.Count(), 2);
}

// A test send (--test) is no mail of the mailing: the Sent folder keeps no
// copy of it, and the real run after it copies each of its mails once.
TEST_F(SentCopyTest, ATestSendLeavesNoCopyAndTheRealRunAfterItDoes) {
  PrivateDovecot imap({"server", {kUser + ":" + kSecret}, "Sent"});
  SmtpSink sink;
  WriteAccount(sink.Port(), imap.ImplicitPort(),
               "imap-user " + kUser + "\n" + Source() + "imap-tls implicit\n");
  WriteMails(sink.Port(), {"ann@example.org", "bob@example.org"});

  const ProgramOutcome test = Batch({"--test", "tester@example.org", "--test-count", "2"});
  EXPECT_EQ(test.Status, 0) << test.Out << test.Err;
  const auto tests = sink.WaitForMails(2);
  ASSERT_EQ(tests.size(), 2u);
  for (const auto& mail : tests)
    EXPECT_EQ(mail.RcptTo, Lines{"tester@example.org"});
  EXPECT_THAT(imap.Messages(kUser, "Sent"), IsEmpty());

  const ProgramOutcome real = Batch();
  EXPECT_EQ(real.Status, 0) << real.Out << real.Err;
  const auto mails = sink.WaitForMails(4);
  ASSERT_EQ(mails.size(), 4u);
  std::vector<std::string> sent;
  for (const auto& mail : mails)
    if (mail.RcptTo != Lines{"tester@example.org"}) sent.push_back(mail.Data);
  std::vector<std::string> stored;
  for (const auto& copy : imap.Messages(kUser, "Sent"))
    stored.push_back(copy.Bytes);
  EXPECT_TRUE(Sorted(stored) == Sorted(sent))
      << "the Sent folder holds other mails than the real run's";
}

// Faults of the IMAP lines stop the run before any mail, naming the line.
TEST_F(SentCopyTest, FaultsOfTheImapLinesNameTheLine) {
  struct Case {
    std::string lines;
    std::string fault;
  };
  const Case cases[] = {
      {"imap-host localhost\nimap-tls off\n", ":5: imap-tls off: the IMAP login is never made"},
      {"imap-port 993\n", ":1: account relay: IMAP settings but no imap-host"},
      {"imap-host localhost\nimap-port 1143\n", "imap-port 1143 has no TLS of its own"},
      {"imap-host localhost\nimap-password-command true\nimap-password x\n",
       "both imap-password and imap-password-command"},
      {"sent-folder Sent\n", "IMAP settings but no imap-host"},
      {"imap-host localhost\nimap-user\n", ":5: 'imap-user' needs a value"},
  };
  SmtpSink sink;
  WriteMails(sink.Port(), {"ann@example.org"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    WriteAccounts("account relay\nhost localhost\nuser " + kUser + "\n" + c.lines);
    const ProgramOutcome run = Batch();
    EXPECT_EQ(run.Status, 2) << run.Out << run.Err;
    EXPECT_THAT(run.Err, HasSubstr(c.fault));
  }
  EXPECT_EQ(sink.Count(), 0);
}

// The window: one login for both servers with no password source is asked
// for once, and serves the SMTP login and the copies alike; the copies are
// in the folder the server marks \Sent.
TEST_F(SentCopyTest, TheWindowAsksOnceForALoginBothServersShare) {
  PrivateDovecot imap({"server", {kUser + ":" + kSecret}, "Sent Messages"});
  SinkOptions options;
  options.TlsCertificate = TestPki::Get().Certificate("server");
  options.TlsKey = TestPki::Get().Key("server");
  options.TlsMode = "starttls";
  options.Logins = {kUser + ":" + kSecret};
  SmtpSink sink(options);
  WriteAccounts("account provider\nhost localhost\nport " + std::to_string(sink.Port()) +
                "\ntls starttls\nuser " + kUser + "\nimap-host localhost\nimap-port " +
                std::to_string(imap.ImplicitPort()) + "\nimap-tls implicit\n");
  WriteMails(sink.Port(), {"ann@example.org", "bob@example.org"});

  dialogs.PasswordAnswers = {kSecret};
  // The window waits for its servers as long as the user lets it: a run
  // that stalls is closed, and fails the test with its log, long before the
  // test's own time is up.
  const auto began = std::chrono::steady_clock::now();
  When([began] { return std::chrono::steady_clock::now() - began > std::chrono::seconds(90); },
       [this] { Form().close(); });
  Start();
  // The run's end waited for the copies: the folder holds all it will.
  const std::string log = Log();
  ASSERT_THAT(log, HasSubstr(": Run finished: 2 sent")) << log;
  const auto mails = sink.WaitForMails(2);
  ASSERT_EQ(mails.size(), 2u);
  ASSERT_TRUE(Close());
  EXPECT_EQ(dialogs.Texts("Password").size(), 1u);
  std::vector<std::string> stored;
  for (const auto& copy : imap.Messages(kUser, "Sent Messages"))
    stored.push_back(copy.Bytes);
  EXPECT_TRUE(Sorted(stored) == Sorted({mails[0].Data, mails[1].Data})) << log;
  EXPECT_THAT(log, HasSubstr(": Sent folder: 2 saved, 0 failed"));
  EXPECT_THAT(Log(), Not(HasSubstr(kSecret)));
}

// An IMAP server that takes the connection and then says nothing holds
// neither the run's end (bounded by --timeout) nor a stop (SIGTERM breaks
// the copies off at once, with --timeout 0 too); the mails are sent.
TEST_F(SentCopyTest, ASilentServerHoldsNeitherTheRunsEndNorAStop) {
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stopped" : "timed out");
    ScriptedServer silent(
        {S::Tls(TestPki::Get().Certificate("server"), TestPki::Get().Key("server")), S::Hold()});
    SmtpSink sink;
    WriteAccount(sink.Port(), silent.Port(),
                 "imap-user " + kUser + "\n" + Source() + "imap-tls implicit\n");
    WriteMails(sink.Port(), {"ann@example.org", "bob@example.org"});
    std::filesystem::remove(dir.File("Farnpost.OUT"));

    const std::string out = output.File("out"), err = output.File("err");
    const pid_t pid = StartProgram(
        {FARNPOST_BATCH, "--send-again", "--retries", "0", "--timeout", stop ? "0" : "2"}, out,
        err);
    if (stop) {
      ASSERT_EQ(sink.WaitForMails(2).size(), 2u);
      // The copy is under way: its handshake is done, and the server says nothing.
      ASSERT_TRUE(PumpUntil([&silent] { return silent.TlsSessions() > 0; }));
      ::kill(pid, SIGTERM);
    }
    const ProgramOutcome run = AwaitProgram(pid, out, err);
    EXPECT_EQ(sink.WaitForMails(2).size(), 2u);
    const std::string log = Log();
    EXPECT_THAT(log, HasSubstr(": Sent folder: 0 saved, 2 failed"));
    if (stop) {
      EXPECT_THAT(log,
                  HasSubstr("in the Sent folder failed: the run was stopped before it was made"));
    } else {
      EXPECT_EQ(run.Status, 0) << run.Out << run.Err;
      EXPECT_THAT(run.Out, HasSubstr("copy in the Sent folder failed"));
    }
  }
}
