// TLS on the component's own socket, against scripted servers that make the
// server's side of a real OpenSSL handshake with the tests' private PKI:
// which certificates pass and which check each failing one fails, where the
// trust comes from, data both ways through the channel, and handshakes that
// break off, go silent or meet a server that does not speak TLS.
#include "tests/support/ChildProcess.h"
#include "tests/support/ScopedVariable.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPki.h"
#include "tests/transport/TransportTesting.h"
#include "transport/TlsChannel.h"

#include <cstdlib>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <optional>

using ::testing::HasSubstr;
using ::testing::StartsWith;
using S = ScriptedServer;
using namespace std::chrono_literals;

namespace {

// The using-declarations under public make TLinkcore's StartTls and SendSecret callable from these
// tests; the class adds no state or behaviour to TestLink.
class TlsLink : public TestLink {
public:
  using TLinkcore::SendSecret;
  using TLinkcore::StartTls;
};

// What StartTls ended with: "" when it succeeded.
std::string StartTlsOutcome(TlsLink& link, const TlsSettings& settings) {
  // Only two exception types are turned into text: an ETlsError is prefixed "certificate: " or
  // "tls: " by its CertificateRejected flag, and an EAbortError, which a cancel raises, is
  // prefixed "abort: ". Any other exception leaves this function and fails the test on its own.
  try {
    link.StartTls(settings);
  } catch (const ETlsError& error) {
    return std::string(error.CertificateRejected() ? "certificate: " : "tls: ") + error.Message();
  } catch (const EAbortError& error) {
    return "abort: " + error.Message();
  }
  // Success is the empty string, so the tests can check it with ASSERT_EQ against "".
  return {};
}

// A server that first makes the TLS handshake with the named certificate and key from the test
// PKI, then sends a greeting, waits for one line and answers it. The steps run in order, so
// nothing is sent in the clear before the handshake.
std::vector<S::Step> TlsServer(const std::string& certificate) {
  const TestPki& pki = TestPki::Get();
  return {S::Tls(pki.Certificate(certificate), pki.Key(certificate)), S::Send("220 secure\r\n"),
          S::ExpectLine(), S::Send("250 done\r\n")};
}

// Deterministic letters to check bytes against. i*7 mod 26 repeats every 26 bytes, and the i/251
// term shifts the cycle every 251 bytes. For example, i=0 gives 'a' and i=1 gives 'h', while i=251
// gives (1757+1) mod 26 = 16, which is 'q'.
std::string Pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return bytes;
}

} // namespace

// Each case pairs a certificate from the test PKI with the host name the client checks it against.
// A passing case must also carry data both ways; a failing one must leave the link unsecured, with
// no session and no bytes on the server's side.
TEST(Tls, EachCertificateCheckFailsWithItsOwnText) {
  // Points OpenSSL's default trust file at the test CA for the whole test, so only the certificate
  // under test decides the outcome.
  ScopedVariable trust("SSL_CERT_FILE", TestPki::Get().CaFile());
  struct Case {
    std::string certificate;
    std::string host;
    std::string outcome; // "" for a verified session
  } cases[] = {
      {"server", "localhost", ""},
      {"server", "127.0.0.1", ""},
      {"wrong-name", "localhost",
       "certificate: Certificate of localhost rejected: wrong name (it is for mail.other.test)"},
      {"server", "mail.other.test",
       "certificate: Certificate of mail.other.test rejected: wrong name (it is for localhost, "
       "127.0.0.1)"},
      {"expired", "localhost",
       "certificate: Certificate of localhost rejected: expired (valid until "},
      {"self-signed", "127.0.0.1",
       "certificate: Certificate of 127.0.0.1 rejected: self-signed (no authority vouches for it)"},
      {"unknown-issuer", "localhost",
       "certificate: Certificate of localhost rejected: unknown issuer (Farnpost Other CA is not a "
       "trusted authority)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.certificate + " for " + c.host);
    ScriptedServer server(TlsServer(c.certificate));
    TlsLink link;
    link.ConnectTo(server.Port());
    // The settings hold the name to verify and extra PEM anchors; empty anchors leave trust to the
    // environment set above.
    const std::string outcome = StartTlsOutcome(link, {c.host, ""});
    if (c.outcome.empty()) {
      ASSERT_EQ(outcome, "");
      EXPECT_TRUE(link.Secured());
      EXPECT_THAT(link.TlsDescription(), StartsWith("TLSv1."));
      EXPECT_EQ(link.ReadLn(), "220 secure\r\n");
      EXPECT_EQ(link.Transaction("EHLO me"), "250 done\r\n");
      // 9 is the length of "EHLO me\r\n"; waiting for it keeps the comparison from racing the
      // server's read.
      ASSERT_TRUE(server.WaitReceived(9));
      EXPECT_EQ(server.Received(), "EHLO me\r\n");
      EXPECT_EQ(server.TlsSessions(), 1);
    } else {
      // A prefix match, because the expired case's text goes on with a validity date that the
      // table does not fix.
      EXPECT_THAT(outcome, StartsWith(c.outcome));
      EXPECT_FALSE(link.Secured());
      EXPECT_EQ(server.TlsSessions(), 0);
      EXPECT_EQ(server.Received(), "");
    }
  }
}

TEST(Tls, TrustComesFromTheSystemStoreTheEnvironmentOrExtraAnchors) {
  const TestPki& pki = TestPki::Get();
  TempDir hashed;
  // An OpenSSL certificate folder: the CA under its subject hash.
  const std::string hash = ChildProcess::Run(
      {"/usr/bin/openssl", "x509", "-noout", "-subject_hash", "-in", pki.CaFile()});
  // OpenSSL looks a CA up in a folder by the file name <subject hash>.0; the command's output ends
  // in a newline, which is cut off here.
  hashed.Write(hash.substr(0, hash.find('\n')) + ".0", ReadFile(pki.CaFile()));
  const std::string unknown = "certificate: Certificate of localhost rejected: unknown issuer";
  struct Case {
    const char* what;
    std::optional<std::string> certFile;
    std::optional<std::string> certDir;
    std::string anchors;
    std::string outcome;
  } cases[] = {
      {"the system's store alone", std::nullopt, std::nullopt, "", unknown},
      {"SSL_CERT_FILE", pki.CaFile(), std::nullopt, "", ""},
      {"SSL_CERT_DIR", std::nullopt, hashed.Path(), "", ""},
      {"an account's CA", std::nullopt, std::nullopt, ReadFile(pki.CaFile()), ""},
      {"another CA as the account's", std::nullopt, std::nullopt,
       ReadFile(pki.Certificate("other-ca")), unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both variables are set or cleared for each case. With neither variable set and no anchors,
    // the first case expects the rejection, so trust in the test CA must come from one of the
    // three sources.
    ScopedVariable file("SSL_CERT_FILE", c.certFile);
    ScopedVariable folder("SSL_CERT_DIR", c.certDir);
    ScriptedServer server(TlsServer("server"));
    TlsLink link;
    link.ConnectTo(server.Port());
    // The anchors go in as the second settings field, as PEM text.
    EXPECT_THAT(StartTlsOutcome(link, {"localhost", c.anchors}), StartsWith(c.outcome));
  }
}

// CheckAnchors returns "" for PEM that holds a certificate and a reason otherwise, whether the
// input is a private key or not PEM at all.
TEST(Tls, AnchorsThatHoldNoCertificateAreNamedAsSuch) {
  EXPECT_EQ(TlsChannel::CheckAnchors(ReadFile(TestPki::Get().CaFile())), "");
  EXPECT_EQ(TlsChannel::CheckAnchors(ReadFile(TestPki::Get().Key("ca"))),
            "it holds no certificate");
  EXPECT_THAT(TlsChannel::CheckAnchors("not a certificate at all"), HasSubstr("no certificate"));
}

TEST(Tls, LargeDataGoesBothWaysWhateverTheSocketTakes) {
  ScopedVariable trust("SSL_CERT_FILE", TestPki::Get().CaFile());
  const std::string upload = Pattern(3 << 20);
  std::string reply;
  std::vector<std::string> lines;
  for (int i = 0; i < 20000; ++i) {
    lines.push_back("250-line " + std::to_string(i) + " " + std::string(i % 60, 'x') + "\r\n");
    reply += lines.back();
  }
  const TestPki& pki = TestPki::Get();
  // The server reads the whole upload before it answers, so the client's
  // sends meet a full socket many times over.
  ScriptedServer server({S::Tls(pki.Certificate("server"), pki.Key("server")),
                         S::ReadBytes(upload.size()), S::Send(reply)});
  TlsLink link;
  link.ConnectTo(server.Port());
  ASSERT_EQ(StartTlsOutcome(link, {"localhost", ""}), "");
  TMemoryStream stream;
  stream.Append(upload);
  int pieces = 0;
  link.OnPacketSent = [&](TObject*) { ++pieces; };
  // Returns once every byte has gone out; more than one progress event shows the 3 MiB left in
  // several passes.
  link.SendStream(stream);
  EXPECT_EQ(link.SendProgress(), static_cast<int64_t>(upload.size()));
  EXPECT_GT(pieces, 1);
  for (const std::string& line : lines)
    ASSERT_EQ(link.ReadLn(), line);
  ASSERT_TRUE(server.WaitReceived(upload.size()));
  // A plain == check, so that a failure does not print two multi-megabyte strings.
  EXPECT_TRUE(server.Received() == upload);
}

TEST(Tls, HandshakesThatBreakOffEndWithTheirReason) {
  ScopedVariable trust("SSL_CERT_FILE", TestPki::Get().CaFile());
  struct Case {
    const char* what;
    std::vector<S::Step> script;
    std::string outcome;
  } cases[] = {
      {"a server that speaks no TLS",
       {S::Send("220 plain.example ESMTP\r\n")},
       "tls: localhost answered with plain text where the TLS handshake should begin"},
      {"a close after the client's first flight",
       {S::ReadBytes(5), S::Close()},
       "tls: The connection to localhost closed during the TLS handshake"},
      {"a reset after the client's first flight",
       {S::ReadBytes(5), S::Reset()},
       "tls: The connection to localhost "},
      {"a server that falls silent: the cancel ends the wait",
       {S::ReadBytes(5), S::Hold()},
       "abort: TLS handshake aborted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedServer server(c.script);
    TlsLink link;
    link.ConnectTo(server.Port());
    // The guard lives for one iteration. Only the silent server needs the cancel; the other cases
    // fail on their own before it fires.
    const auto cancel = CancelAfter(link, 300);
    // The reset case matches only its opening words, because the rest of its text is not fixed.
    EXPECT_THAT(StartTlsOutcome(link, {"localhost", ""}), StartsWith(c.outcome));
    EXPECT_FALSE(link.Secured());
  }
}

TEST(Tls, ASecretNeverGoesOutWithoutTls) {
  ScriptedServer server({S::Send("220 plain\r\n"), S::ExpectLine()});
  TlsLink link;
  link.ConnectTo(server.Port());
  EXPECT_EQ(link.ReadLn(), "220 plain\r\n");
  // Without TLS, SendSecret throws and nothing reaches the server; the six bytes of "QUIT\r\n"
  // must be all the server received.
  EXPECT_THROW(link.SendSecret("AUTH PLAIN c2VjcmV0\r\n"), ESockError);
  link.Writeln("QUIT");
  ASSERT_TRUE(server.WaitReceived(6));
  EXPECT_EQ(server.Received(), "QUIT\r\n");
}

TEST(Tls, ASecretGoesThroughTheChannelWhole) {
  ScopedVariable trust("SSL_CERT_FILE", TestPki::Get().CaFile());
  ScriptedServer server(TlsServer("server"));
  TlsLink link;
  link.ConnectTo(server.Port());
  ASSERT_EQ(StartTlsOutcome(link, {"localhost", ""}), "");
  EXPECT_EQ(link.ReadLn(), "220 secure\r\n");
  link.SendSecret("AUTH PLAIN AGFubgBzZWNyZXQ=\r\n");
  EXPECT_EQ(link.ReadLn(), "250 done\r\n");
  // The server got the secret line exactly as given, in one piece and with nothing added.
  EXPECT_EQ(server.Received(), "AUTH PLAIN AGFubgBzZWNyZXQ=\r\n");
}
