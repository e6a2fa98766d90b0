// A real SMTP server for whole-run tests and benchmarks: starts
// tests/support/smtp_sink.py (aiosmtpd) on a loopback port and reads back the
// mails it stored.
#pragma once

#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

#include <chrono>
#include <cstdint>
#include <map>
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
  int Session = 0;  // the connection it came on, with RecordCommands; else 0
};

// A command the server read and its reply, with RecordCommands.
struct SinkCommand {
  int Session = 0;      // the connection it came on (numbers only tell them apart)
  std::string Verb;     // MAIL, RCPT, DATA, "." (the end of data) or AUTH
  std::string Argument; // the address, or the user of a login
  std::string Reply;    // for AUTH only its code
  friend bool operator==(const SinkCommand&, const SinkCommand&) = default;
};

struct SinkOptions {
  std::vector<std::string> RefuseRcpt; // answered with 550
  std::string DataReply;               // answer every end of data with this instead
  bool Discard = false;                // keep envelopes only
  int SizeLimit = 0;                   // larger mails are refused with 552 after their data
  std::string Folder;                  // where the mails go; a folder of its own when empty
  int Port = 0;                        // the port to listen on; 0: a free one
  // TLS with this certificate and key: "implicit" from the first byte, or
  // "starttls" (then required before any mail).
  std::string TlsCertificate;
  std::string TlsKey;
  std::string TlsMode = "starttls";
  // "user:password" entries; with any, a login over TLS is required.
  std::vector<std::string> Logins;
  // Address -> N: for the first N times that address comes,
  // DeferRcpt answers its RCPT TO with "451 4.7.1 Try again later";
  std::map<std::string, int> DeferRcpt;
  // CloseOnRcpt answers it with "421 4.3.2 Closing" and closes the connection;
  std::map<std::string, int> CloseOnRcpt;
  // HoldData answers nothing to its DATA, so that the client is caught
  // waiting for the go-ahead;
  std::map<std::string, int> HoldData;
  // StallData reads nothing more after the 354 to its DATA, so that the
  // client is caught in the middle of sending its message text;
  std::map<std::string, int> StallData;
  // HoldReply stores its mail (Count and Mails see it) but holds back the
  // reply to its end of data until the client goes.
  std::map<std::string, int> HoldReply;
  // Every MAIL FROM is answered "550 5.7.1 Sender refused".
  bool RefuseSender = false;
  // EHLO's reply offers PIPELINING.
  bool Pipelining = false;
  // Keeps every command with its reply, for Commands().
  bool RecordCommands = false;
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
  // The commands read so far, in order (RecordCommands).
  std::vector<SinkCommand> Commands() const;
  // Those with this verb and argument.
  std::vector<SinkCommand> Commands(const std::string& verb, const std::string& argument) const;

private:
  std::vector<std::string> StoredNames() const;

  std::unique_ptr<TempDir> ownFolder_;
  std::unique_ptr<TempDir> sideFolder_; // logins and the commands, outside the mails' folder
  std::string folder_;
  std::string dialogue_;
  std::unique_ptr<ChildProcess> server_; // runs until its input closes
  int port_ = 0;
};
