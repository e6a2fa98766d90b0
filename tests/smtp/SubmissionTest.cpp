// Securing a connection and logging in before the first mail: the reader of
// EHLO's capabilities, the login mechanisms' lines, and the dialogue of
// TKVSMTP against scripted servers that make real TLS handshakes, well
// behaved and hostile. For every hostile one: what went out in clear (only
// EHLO and STARTTLS), the text, whether a retry would meet it again, and
// whether the secret was asked for at all.
#include "smtp/Submission.h"

#include "platform/Secret.h"
#include "smtp/KVsmtp.h"
#include "smtp/SmtpAuth.h"
#include "tests/support/ScopedVariable.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/TestPki.h"
#include "tests/transport/TransportTesting.h"

#include <algorithm>
#include <chrono>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <optional>

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using S = ScriptedServer;
using Lines = std::vector<std::string>;

namespace {

// The secret every OnSecretRequired handler here returns; the expected PLAIN, LOGIN and XOAUTH2
// lines are built from it and kUser.
const std::string kUser = "ann@example.test";
const std::string kSecret = "marker-secret-71c2";

// Builds expected lines with smtpauth::AppendBase64, the same encoder whose output
// BuildsTheLinesOfEachMechanism pins to fixed values (Base64("f") is "Zg=="). The Secret's view is
// then copied into a plain string for comparison.
std::string Base64(const std::string& bytes) {
  platform::Secret out;
  smtpauth::AppendBase64(out, bytes);
  return std::string(out.View());
}

// The PLAIN line for kUser and kSecret, as the server receives it.
std::string PlainLine() {
  // The PLAIN response is an empty authorization identity, NUL, user, NUL, secret. std::string(1,
  // '\0') is needed because a "\0" literal would read as an empty C string.
  return "AUTH PLAIN " + Base64(std::string(1, '\0') + kUser + '\0' + kSecret);
}

// A multiline EHLO reply: every line but the last begins "250-", and the closing "250 8BITMIME"
// ends it. Ehlo(true, "PLAIN") gives five lines: greeting, PIPELINING, STARTTLS, AUTH PLAIN,
// 8BITMIME.
std::string Ehlo(bool startTls, const std::string& auth) {
  std::string reply = "250-server.test greets you\r\n250-PIPELINING\r\n";
  if (startTls) reply += "250-STARTTLS\r\n";
  if (!auth.empty()) reply += "250-AUTH " + auth + "\r\n";
  return reply + "250 8BITMIME\r\n";
}

// The server's certificate and key are taken from TestPki by name; the hostile cases pass
// "wrong-name", "expired" or "self-signed" in place of "server".
S::Step Tls(const std::string& certificate = "server") {
  return S::Tls(TestPki::Get().Certificate(certificate), TestPki::Get().Key(certificate));
}

// Up to TLS on a submission port: greeting, EHLO, STARTTLS, the handshake.
std::vector<S::Step> UpToTls(const std::string& certificate = "server") {
  // The first EHLO offers STARTTLS but no AUTH, so login mechanisms reach the client only in the
  // EHLO reply sent after the handshake.
  return {S::Send("220 server.test ESMTP\r\n"),
          S::ExpectLine(),
          S::Send(Ehlo(true, "")),
          S::ExpectLine(),
          S::Send("220 2.0.0 Ready to start TLS\r\n"),
          Tls(certificate)};
}

// The lines a server received in clear, up to where a TLS record begins
// (a handshake that the script made no TLS step for).
Lines InClear(const ScriptedServer& server) {
  // ClearLines can hold the raw handshake bytes that arrive where no TLS step ran; a line starting
  // with 0x16, the TLS handshake record type, marks where they begin.
  Lines lines = server.ClearLines();
  const auto record = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return !line.empty() && line[0] == '\x16';
  });
  // If no such line exists, find_if returns end() and the erase removes nothing.
  lines.erase(record, lines.end());
  return lines;
}

// The steps are taken by value, so the vector UpToTls() returns can be extended without a named
// copy.
std::vector<S::Step> Then(std::vector<S::Step> steps, const std::vector<S::Step>& more) {
  steps.insert(steps.end(), more.begin(), more.end());
  return steps;
}

// repeats comes from ESubmissionError::Repeats or ETlsError::CertificateRejected, whichever was
// thrown; events keeps the callbacks' order; secretsAsked counts OnSecretRequired calls.
struct Outcome {
  std::string failure; // "" when Connect succeeded
  bool repeats = false;
  Lines events;
  int secretsAsked = 0;
};

class SubmissionTest : public testing::Test {
protected:
  // While the fixture lives, SSL_CERT_FILE points at the test authority's file, so the
  // certificates TestPki issues can be checked by the client.
  SubmissionTest() : trust_("SSL_CERT_FILE", TestPki::Get().CaFile()) {}

  // Connects a component with these settings to the server and records what happened.
  // A component still waiting long after the server's script has ended
  // waits for what will never come (a handshake that should have failed
  // went through, say): it is cancelled, and the test fails at once
  // instead of at its time-out.
  Outcome Connect(ScriptedServer& server, TTlsMode tls, const std::string& user,
                  TAuthChoice auth = acAuto, const std::string& host = "localhost") {
    Outcome outcome;
    // Each Connect builds a fresh component and destroys the last one, so cases in a loop share
    // nothing. The member outlives the call so tests can still Disconnect it or ask whether it is
    // Connected.
    smtp = std::make_unique<TKVSMTP>(nullptr);
    using Clock = std::chrono::steady_clock;
    // played is set when the watch first sees the server's script finished, not when the script
    // ends.
    std::optional<Clock::time_point> played;
    bool cancelled = false;
    // The watch timer polls every 50 ms for as long as Connect blocks.
    TThreadTimer watch(nullptr);
    watch.SetInterval(50);
    watch.SetOnTimer([&](TObject*) {
      // A zero wait turns WaitPlayed into a poll. cancelled keeps Cancel from being called more
      // than once.
      if (cancelled || !server.WaitPlayed(1, std::chrono::milliseconds(0))) return;
      if (!played) played = Clock::now();
      // Example: if the script ends 2 s in, the watch sees it near 2.05 s and cancels near 12.05
      // s.
      if (Clock::now() - *played < std::chrono::seconds(10)) return;
      cancelled = true;
      smtp->Cancel();
    });
    smtp->Host = host;
    smtp->Port = server.Port();
    smtp->UserID = "client.test";
    // An empty user means no login: TlsWithoutALoginNeedsNoSecret passes "" and expects no secret
    // to be asked for.
    smtp->Submission = {tls, user, auth};
    // Every request is counted and answered with kSecret; the tests expect one request when a user
    // is set and the connection is attempted.
    smtp->OnSecretRequired = [&outcome] {
      ++outcome.secretsAsked;
      return platform::Secret(kSecret);
    };
    smtp->OnConnect = [&outcome](TObject*) { outcome.events.push_back("Connected"); };
    // Only the first five characters are kept, so any secured text beginning "TLSv1" matches
    // "Secured TLSv1" whatever follows.
    smtp->OnSecured = [&outcome](TComponent*, const std::string& text) {
      outcome.events.push_back("Secured " + text.substr(0, 5));
    };
    smtp->OnLoggedIn = [&outcome](TComponent*, const std::string& user) {
      outcome.events.push_back("Logged in as " + user);
    };
    // ESubmissionError is caught before ETlsError, and both before std::exception. The "other: "
    // prefix keeps an unexpected exception from matching any failure text the tests expect.
    try {
      smtp->Connect();
    } catch (const ESubmissionError& error) {
      outcome.failure = error.Message();
      outcome.repeats = error.Repeats();
    } catch (const ETlsError& error) {
      outcome.failure = error.Message();
      outcome.repeats = error.CertificateRejected();
    } catch (const std::exception& error) {
      outcome.failure = std::string("other: ") + error.what();
    }
    // This is reported only after Connect has returned, so the failure shows the server's received
    // lines next to the cancel.
    if (cancelled)
      ADD_FAILURE() << "still waiting 10 s after the server's script ended; the server got:\n"
                    << testing::PrintToString(server.Lines());
    return outcome;
  }

  std::unique_ptr<TKVSMTP> smtp;

private:
  ScopedVariable trust_;
};

} // namespace

// Keywords are matched without regard to case, "AUTH=" and "AUTH " both list mechanisms, and a
// bare "\n" ends a line too. Mechanisms are uppercased and merged in first-seen order without
// duplicates: case two yields LOGIN and PLAIN from auth=, skips the repeated LOGIN, then adds
// XOAUTH2.
TEST(EhloCapabilities, ReadsStartTlsAndTheLoginMechanisms) {
  struct Case {
    Lines reply;
    bool startTls;
    Lines auth;
  } cases[] = {
      {{"250-mx.test hello\r\n", "250-STARTTLS\r\n", "250 AUTH PLAIN LOGIN\r\n"},
       true,
       {"PLAIN", "LOGIN"}},
      {{"250-mx.test\r\n", "250-auth=login plain\r\n", "250-AUTH LOGIN XOAUTH2\r\n",
        "250 starttls\n"},
       true,
       {"LOGIN", "PLAIN", "XOAUTH2"}},
      // The greeting line is no capability, whatever it says.
      {{"250-STARTTLS\r\n", "250 AUTH PLAIN\r\n"}, false, {"PLAIN"}},
      {{"250 mx.test\r\n"}, false, {}},
      // Near misses: a parameter after STARTTLS, another code, no separator,
      // names that are no mechanism names.
      {{"250-mx\r\n", "250-STARTTLS now\r\n", "220-STARTTLS\r\n", "250STARTTLS\r\n",
        "250 AUTH PL@IN A-VERY-LONG-MECHANISM-NAME x_1\r\n"},
       false,
       {"X_1"}},
      {{}, false, {}},
  };
  // Each failure prints the reply it came from, since the cases have no names.
  for (const Case& c : cases) {
    const EhloCapabilities read = EhloCapabilities::Read(c.reply);
    EXPECT_EQ(read.StartTls, c.startTls) << testing::PrintToString(c.reply);
    EXPECT_EQ(read.Auth, c.auth) << testing::PrintToString(c.reply);
  }
}

// acAuto prefers PLAIN to LOGIN and never picks XOAUTH2 or CRAM-MD5 on its own. An explicit choice
// accepts only its own mechanism, offered in any case ("xoauth2").
TEST(SmtpAuth, ChoosesTheStrongestCommonMechanismAndNoOther) {
  using M = TAuthMechanism;
  struct Case {
    TAuthChoice allowed;
    Lines offered;
    M chosen;
  } cases[] = {
      {acAuto, {"LOGIN", "PLAIN", "XOAUTH2"}, M::Plain},
      {acAuto, {"login", "CRAM-MD5"}, M::Login},
      {acAuto, {"XOAUTH2"}, M::None},
      {acAuto, {}, M::None},
      {acLogin, {"PLAIN", "LOGIN"}, M::Login},
      {acPlain, {"LOGIN"}, M::None},
      {acXOAuth2, {"PLAIN", "xoauth2"}, M::XOAuth2},
      {acXOAuth2, {"PLAIN"}, M::None},
  };
  for (const Case& c : cases)
    EXPECT_EQ(smtpauth::Choose(c.allowed, c.offered), c.chosen)
        << c.allowed << " " << testing::PrintToString(c.offered);
}

// The fixed vectors check the encoder without relying on the Base64 helper above.
TEST(SmtpAuth, BuildsTheLinesOfEachMechanism) {
  // RFC 4616's example, and the example of Google's XOAUTH2 description.
  EXPECT_EQ(smtpauth::PlainCommand("tim", platform::Secret("tanstaaftanstaaf")).View(),
            "AUTH PLAIN AHRpbQB0YW5zdGFhZnRhbnN0YWFm\r\n");
  EXPECT_EQ(
      smtpauth::XOAuth2Command("someuser@example.com",
                               platform::Secret("ya29.vF9dft4qmTc2Nvb3RlckBhdHRhdmlzdGEuY29tCg"))
          .View(),
      "AUTH XOAUTH2 dXNlcj1zb21ldXNlckBleGFtcGxlLmNvbQFhdXRoPUJlYXJlciB5YTI5LnZGOWRmdDRxbVRjMk52"
      "YjNSbGNrQmhkSFJoZG1semRHRXVZMjl0Q2cBAQ==\r\n");
  // The user line is a plain string with no CRLF, while the password line is a Secret that carries
  // its CRLF.
  EXPECT_EQ(smtpauth::LoginUserLine("ann"), "YW5u");
  EXPECT_EQ(smtpauth::LoginPasswordLine(platform::Secret("ab")).View(), "YWI=\r\n");
  // Zero to three input bytes cover no padding, two '=', one '=' and none. The high bytes reach
  // the '/' end of the alphabet.
  EXPECT_EQ(Base64(""), "");
  EXPECT_EQ(Base64("f"), "Zg==");
  EXPECT_EQ(Base64("fo"), "Zm8=");
  EXPECT_EQ(Base64("foo"), "Zm9v");
  EXPECT_EQ(Base64("\xff\xfe\xfd\xfc"), "//79/A==");
}

// 465 means TLS from the first byte, 587 means STARTTLS, and any other port means no TLS.
TEST(TlsModes, FollowThePortWhenNoAccountSays) {
  EXPECT_EQ(DefaultTlsMode(465), tmImplicit);
  EXPECT_EQ(DefaultTlsMode(587), tmStartTls);
  EXPECT_EQ(DefaultTlsMode(25), tmOff);
  EXPECT_EQ(DefaultTlsMode(2525), tmOff);
  EXPECT_EQ(DefaultTlsMode(65536 + 587), tmStartTls); // the low 16 bits, as the connect takes them
}

TEST_F(SubmissionTest, StartTlsThenEhloAgainThenLogin) {
  ScriptedServer server(Then(UpToTls(), {S::ExpectLine(), S::Send(Ehlo(false, "LOGIN PLAIN")),
                                         S::ExpectLine(), S::Send("235 2.7.0 Accepted\r\n"),
                                         S::ExpectLine(), S::Send("221 Bye\r\n")}));
  // The server script answers AUTH with 235 and then QUIT with 221.
  const Outcome outcome = Connect(server, tmStartTls, kUser);
  ASSERT_EQ(outcome.failure, "");
  EXPECT_THAT(outcome.events, ElementsAre("Connected", "Secured TLSv1", "Logged in as " + kUser));
  EXPECT_EQ(outcome.secretsAsked, 1);
  // Disconnect sends the QUIT that the script's last step answers, which is why QUIT ends
  // server.Lines().
  smtp->Disconnect();
  // Only EHLO and STARTTLS went out in clear; the second EHLO and the PLAIN line travelled only
  // over TLS.
  EXPECT_THAT(server.ClearLines(), ElementsAre("EHLO client.test", "STARTTLS"));
  EXPECT_THAT(server.Lines(),
              ElementsAre("EHLO client.test", "STARTTLS", "EHLO client.test", PlainLine(), "QUIT"));
}

// The script begins with the TLS step, so the greeting and everything after it arrive encrypted
// and ClearLines stays empty.
TEST_F(SubmissionTest, ImplicitTlsGreetsOverTlsAndLogsInByEachMechanism) {
  struct Case {
    TAuthChoice allowed;
    std::vector<S::Step> login;
    Lines lines;
  } cases[] = {
      {acAuto, {S::ExpectLine(), S::Send("235 ok\r\n")}, {"EHLO client.test", PlainLine()}},
      {acLogin,
       {S::ExpectLine(), S::Send("334 VXNlcm5hbWU6\r\n"), S::ExpectLine(),
        S::Send("334 UGFzc3dvcmQ6\r\n"), S::ExpectLine(), S::Send("235 ok\r\n")},
       {"EHLO client.test", "AUTH LOGIN", Base64(kUser), Base64(kSecret)}},
      {acXOAuth2,
       {S::ExpectLine(), S::Send("235 ok\r\n")},
       {"EHLO client.test",
        "AUTH XOAUTH2 " + Base64("user=" + kUser + "\001auth=Bearer " + kSecret + "\001\001")}},
  };
  for (const Case& c : cases) {
    // Each case is traced by its allowed mechanism's text, since the loop runs three logins
    // against separate servers.
    SCOPED_TRACE(smtpauth::AllowedText(c.allowed));
    ScriptedServer server(Then({Tls(), S::Send("220 server.test ESMTP\r\n"), S::ExpectLine(),
                                S::Send(Ehlo(false, "PLAIN LOGIN XOAUTH2"))},
                               c.login));
    const Outcome outcome = Connect(server, tmImplicit, kUser, c.allowed);
    ASSERT_EQ(outcome.failure, "");
    EXPECT_THAT(outcome.events, ElementsAre("Connected", "Secured TLSv1", "Logged in as " + kUser));
    EXPECT_THAT(server.ClearLines(), ElementsAre());
    EXPECT_THAT(server.Lines(), ElementsAreArray(c.lines));
  }
}

// A PLAIN offer alone does not trigger a login: with no user, no AUTH line is sent and the secret
// is never asked for.
TEST_F(SubmissionTest, TlsWithoutALoginNeedsNoSecret) {
  ScriptedServer server(Then(UpToTls(), {S::ExpectLine(), S::Send(Ehlo(false, "PLAIN"))}));
  const Outcome outcome = Connect(server, tmStartTls, "");
  ASSERT_EQ(outcome.failure, "");
  EXPECT_THAT(outcome.events, ElementsAre("Connected", "Secured TLSv1"));
  EXPECT_EQ(outcome.secretsAsked, 0);
  EXPECT_THAT(server.Lines(), ElementsAre("EHLO client.test", "STARTTLS", "EHLO client.test"));
}

// The hostile servers: each fails the connection with its text, nothing but
// EHLO and STARTTLS went out in clear, and nothing at all after the fault
// where TLS did not come up.
TEST_F(SubmissionTest, HostileServersFailTheConnectionAndGetNothingInClear) {
  const std::string greeting = "220 server.test ESMTP\r\n";
  // repeats tells whether the same attempt would meet the same failure again: temporary refusals
  // and a dropped handshake are false.
  struct Case {
    const char* what;
    std::vector<S::Step> script;
    TTlsMode tls;
    std::string failure;
    bool repeats;
    // Taken as a prefix of the lines received, so afterTls is compared with what follows it.
    Lines clear;    // every line the server received in clear
    Lines afterTls; // the lines it received over TLS
  } cases[] = {
      {"STARTTLS not offered",
       {S::Send(greeting), S::ExpectLine(), S::Send(Ehlo(false, "PLAIN LOGIN"))},
       tmStartTls,
       "localhost does not offer STARTTLS, and TLS is required; nothing was sent",
       true,
       {"EHLO client.test"},
       {}},
      {"STARTTLS refused with 454",
       {S::Send(greeting), S::ExpectLine(), S::Send(Ehlo(true, "PLAIN")), S::ExpectLine(),
        S::Send("454 4.7.0 TLS not available due to temporary reason\r\n")},
       tmStartTls,
       "localhost refused STARTTLS (454 4.7.0 TLS not available due to temporary reason), and "
       "TLS is required; nothing was sent",
       false,
       {"EHLO client.test", "STARTTLS"},
       {}},
      {"a reply injected after the STARTTLS reply",
       {S::Send(greeting), S::ExpectLine(), S::Send(Ehlo(true, "PLAIN")), S::ExpectLine(),
        S::Send("220 Go ahead\r\n250-injected.test\r\n250 AUTH PLAIN\r\n"),
        // A client that took the bait would be left hanging in its handshake.
        S::ReadBytes(5), S::Close()},
       tmStartTls,
       "localhost sent more after its STARTTLS reply, before TLS began: someone may be "
       "tampering with the connection; it was ended",
       true,
       {"EHLO client.test", "STARTTLS"},
       {}},
      {"EHLO refused where STARTTLS is required",
       {S::Send(greeting), S::ExpectLine(), S::Send("502 5.5.2 Command not recognized\r\n")},
       tmStartTls,
       "localhost refused EHLO (502 5.5.2 Command not recognized), so TLS cannot be asked for; "
       "nothing was sent",
       true,
       {"EHLO client.test"},
       {}},
      {"a certificate for another name",
       UpToTls("wrong-name"),
       tmStartTls,
       "Certificate of localhost rejected: wrong name (it is for mail.other.test)",
       true,
       {"EHLO client.test", "STARTTLS"},
       {}},
      {"an expired certificate",
       UpToTls("expired"),
       tmStartTls,
       "Certificate of localhost rejected: expired (valid until ",
       true,
       {"EHLO client.test", "STARTTLS"},
       {}},
      {"a self-signed certificate",
       UpToTls("self-signed"),
       tmStartTls,
       "Certificate of localhost rejected: self-signed (no authority vouches for it)",
       true,
       {"EHLO client.test", "STARTTLS"},
       {}},
      {"a drop in the middle of the handshake",
       {S::Send(greeting), S::ExpectLine(), S::Send(Ehlo(true, "")), S::ExpectLine(),
        S::Send("220 Go ahead\r\n"), S::ReadBytes(5), S::Close()},
       tmStartTls,
       "The connection to localhost closed during the TLS handshake",
       false,
       {"EHLO client.test", "STARTTLS"},
       {}},
      {"a login refused with 535",
       Then(UpToTls(), {S::ExpectLine(), S::Send(Ehlo(false, "PLAIN")), S::ExpectLine(),
                        S::Send("535 5.7.8 Authentication credentials invalid\r\n"),
                        S::ExpectLine(), S::Send("221 Bye\r\n")}),
       tmStartTls,
       "Login as " + kUser + " to localhost refused: 535 5.7.8 Authentication credentials invalid",
       true,
       {"EHLO client.test", "STARTTLS"},
       {"EHLO client.test", PlainLine(), "QUIT"}},
      {"a login that fails for now",
       Then(UpToTls(), {S::ExpectLine(), S::Send(Ehlo(false, "PLAIN")), S::ExpectLine(),
                        S::Send("454 4.7.0 Temporary authentication failure\r\n"), S::ExpectLine(),
                        S::Send("221 Bye\r\n")}),
       tmStartTls,
       "Login as " + kUser +
           " to localhost failed for now: 454 4.7.0 Temporary authentication "
           "failure",
       false,
       {"EHLO client.test", "STARTTLS"},
       {"EHLO client.test", PlainLine(), "QUIT"}},
      {"no AUTH offered while the account has a user",
       Then(UpToTls(),
            {S::ExpectLine(), S::Send(Ehlo(false, "")), S::ExpectLine(), S::Send("221 Bye\r\n")}),
       tmStartTls,
       "localhost offers no login (AUTH), but the account logs in as " + kUser +
           "; nothing was sent",
       true,
       {"EHLO client.test", "STARTTLS"},
       {"EHLO client.test", "QUIT"}},
      {"only mechanisms the account does not allow",
       Then(UpToTls(), {S::ExpectLine(), S::Send(Ehlo(false, "CRAM-MD5 XOAUTH2")), S::ExpectLine(),
                        S::Send("221 Bye\r\n")}),
       tmStartTls,
       "localhost offers login by CRAM-MD5 XOAUTH2 only; the account allows PLAIN or LOGIN; "
       "nothing was sent",
       true,
       {"EHLO client.test", "STARTTLS"},
       {"EHLO client.test", "QUIT"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedServer server(c.script);
    const Outcome outcome = Connect(server, c.tls, kUser);
    // StartsWith lets the expired-certificate text omit its date.
    EXPECT_THAT(outcome.failure, StartsWith(c.failure));
    EXPECT_EQ(outcome.repeats, c.repeats);
    EXPECT_THAT(outcome.events, ElementsAre());
    // Asked for once, before the connection was made.
    EXPECT_EQ(outcome.secretsAsked, 1);
    EXPECT_FALSE(smtp->Connected());
    // The component is destroyed before the server is waited on, so the received lines are read
    // only once the server has finished.
    smtp.reset();
    ASSERT_TRUE(server.WaitFinished());
    EXPECT_THAT(InClear(server), ElementsAreArray(c.clear));
    // Where a TLS session came up, Lines holds the clear lines followed by the encrypted ones.
    // Otherwise InClear cuts off the handshake bytes. For the 535 case, all is EHLO, STARTTLS,
    // EHLO, PLAIN, QUIT; dropping the two clear lines leaves exactly afterTls.
    const Lines all = server.TlsSessions() > 0 ? server.Lines() : InClear(server);
    EXPECT_THAT(Lines(all.begin() + static_cast<std::ptrdiff_t>(c.clear.size()), all.end()),
                ElementsAreArray(c.afterTls));
  }
}

// The server reads the five bytes of a TLS record header and then holds, so only the cancel 300 ms
// later ends the handshake, as EAbortError.
TEST_F(SubmissionTest, ASilentHandshakeEndsWithTheCancel) {
  ScriptedServer server({S::Send("220 server.test ESMTP\r\n"), S::ExpectLine(),
                         S::Send(Ehlo(true, "")), S::ExpectLine(), S::Send("220 Go ahead\r\n"),
                         S::ReadBytes(5), S::Hold()});
  std::unique_ptr<TThreadTimer> cancel;
  smtp = std::make_unique<TKVSMTP>(nullptr);
  smtp->Host = "localhost";
  smtp->Port = server.Port();
  smtp->UserID = "client.test";
  smtp->Submission = {tmStartTls, "", acAuto};
  cancel = CancelAfter(*smtp, 300);
  try {
    smtp->Connect();
    FAIL() << "connected";
  } catch (const EAbortError& error) {
    EXPECT_EQ(error.Message(), "TLS handshake aborted");
  }
  EXPECT_FALSE(smtp->Connected());
  EXPECT_THAT(InClear(server), ElementsAre("EHLO client.test", "STARTTLS"));
  // "EHLO client.test\r\n" is 18 bytes and "STARTTLS\r\n" is 10, so byte 29 is the first byte of
  // the client's handshake record.
  EXPECT_EQ(server.Received().substr(0, 29), std::string("EHLO client.test\r\nSTARTTLS\r\n\x16"));
}

// Unlike the hostile cases, the refusal comes before the secret is asked for and before any
// connection: the server accepts nothing.
TEST_F(SubmissionTest, ALoginWithoutTlsIsRefusedBeforeAnythingIsSent) {
  ScriptedServer server({S::Send("220 server.test ESMTP\r\n"), S::ExpectLine()});
  const Outcome outcome = Connect(server, tmOff, kUser);
  EXPECT_EQ(outcome.failure,
            "A login to localhost is made over TLS only (the connection has TLS off); nothing was "
            "sent");
  EXPECT_TRUE(outcome.repeats);
  EXPECT_EQ(outcome.secretsAsked, 0);
  EXPECT_EQ(server.Accepted(), 0);
}

// The secret is fetched before the connection: a source that fails (a
// password command that fails or hangs) fails the connection before the
// server is reached at all.
TEST_F(SubmissionTest, ASecretThatCannotBeHadFailsBeforeTheConnection) {
  ScriptedServer server({S::Send("220 server.test ESMTP\r\n"), S::ExpectLine()});
  smtp = std::make_unique<TKVSMTP>(nullptr);
  smtp->Host = "localhost";
  smtp->Port = server.Port();
  smtp->UserID = "client.test";
  smtp->Submission = {tmStartTls, kUser, acAuto};
  // The handler throws instead of returning, so Connect fails with the source's own text.
  smtp->OnSecretRequired = []() -> platform::Secret {
    throw ESubmissionError("The password-command failed", true);
  };
  try {
    smtp->Connect();
    FAIL() << "connected";
  } catch (const ESubmissionError& error) {
    EXPECT_EQ(error.Message(), "The password-command failed");
  }
  EXPECT_FALSE(smtp->Connected());
  // The text is kept as FailureReply, while ConnectFailure stays empty because no connection was
  // attempted.
  EXPECT_EQ(smtp->FailureReply(), "The password-command failed");
  EXPECT_EQ(smtp->ConnectFailure(), "");
  EXPECT_EQ(server.Accepted(), 0);
}
