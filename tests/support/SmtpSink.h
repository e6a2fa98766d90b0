// A real SMTP server for whole-run tests: starts tests/support/smtp_sink.py
// (aiosmtpd) on a loopback port and reads back the mails it stored.
#pragma once

#include "tests/support/TempDir.h"

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

struct SinkMail {
  std::string Helo;
  std::string MailFrom;
  std::vector<std::string> RcptTo;
  std::string Data; // as received, after the server's dot handling
};

struct SinkOptions {
  std::vector<std::string> RefuseRcpt; // answered with 550
  std::string DataReply;               // answer every end of data with this instead
  bool Discard = false;                // keep envelopes only
};

class SmtpSink {
public:
  explicit SmtpSink(const SinkOptions& options = {});
  ~SmtpSink();
  SmtpSink(const SmtpSink&) = delete;
  SmtpSink& operator=(const SmtpSink&) = delete;

  int Port() const noexcept { return port_; }
  // The mails stored so far, in the order received.
  std::vector<SinkMail> Mails() const;
  // Waits until at least count mails are stored (or the timeout passes).
  std::vector<SinkMail>
  WaitForMails(std::size_t count,
               std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

private:
  TempDir dir_;
  pid_t pid_ = -1;
  int input_ = -1; // the server runs until this pipe closes
  int port_ = 0;
};
