// A real SMTP server for whole-run tests and benchmarks: starts
// tests/support/smtp_sink.py (aiosmtpd) on a loopback port and reads back the
// mails it stored.
#pragma once

#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct SinkMail {
  std::string Helo;
  std::string MailFrom;
  std::vector<std::string> RcptTo;
  int64_t Size = 0; // of the data as received
  std::string Data; // as received, after the server's dot handling; empty when discarded
  std::string Tls;  // the TLS version, "none", or empty for a server without TLS
  std::string Auth; // the user logged in as, "none", or empty for a server without TLS
};

struct SinkOptions {
  std::vector<std::string> RefuseRcpt; // answered with 550
  std::string DataReply;               // answer every end of data with this instead
  bool Discard = false;                // keep envelopes only
  int SizeLimit = 0;                   // larger mails are refused with 552 after their data
  std::string Folder;                  // where the mails go; a folder of its own when empty
  // TLS with this certificate and key: "implicit" from the first byte, or
  // "starttls" (then required before any mail).
  std::string TlsCertificate;
  std::string TlsKey;
  std::string TlsMode = "starttls";
  // "user:password" entries; with any, a login over TLS is required.
  std::vector<std::string> Logins;
};

class SmtpSink {
public:
  explicit SmtpSink(const SinkOptions& options = {});
  ~SmtpSink();
  SmtpSink(const SmtpSink&) = delete;
  SmtpSink& operator=(const SmtpSink&) = delete;

  int Port() const noexcept { return port_; }
  // How many mails are stored so far.
  int Count() const;
  // The mails stored so far, in the order received.
  std::vector<SinkMail> Mails() const;
  // Waits until at least count mails are stored (or the timeout passes).
  std::vector<SinkMail>
  WaitForMails(std::size_t count,
               std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

private:
  std::vector<std::string> StoredNames() const;

  std::unique_ptr<TempDir> ownFolder_;
  std::unique_ptr<TempDir> loginsFolder_;
  std::string folder_;
  std::unique_ptr<ChildProcess> server_; // runs until its input closes
  int port_ = 0;
};
