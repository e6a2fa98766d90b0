// A real IMAP server for the tests of the copies in the Sent folder: starts
// tests/support/private_dovecot.py (Debian's Dovecot in a temporary folder
// of its own, on loopback, with a certificate of the tests' PKI) and reads
// back what its Maildirs hold.
#pragma once

#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

#include <memory>
#include <string>
#include <vector>

struct DovecotOptions {
  std::string Certificate = "server"; // a name of TestPki
  std::vector<std::string> Logins;    // "user:password"
  std::string SentFolder;             // a mailbox the server marks \Sent; none when empty
};

class PrivateDovecot {
public:
  explicit PrivateDovecot(const DovecotOptions& options);
  ~PrivateDovecot();

  // Why these tests cannot run here (no Dovecot installed), or empty.
  static std::string SkipReason();

  int ImplicitPort() const noexcept { return implicit_; }
  int StartTlsPort() const noexcept { return starttls_; }

  struct Stored {
    std::string Bytes;
    bool Seen = false;
  };
  // The messages of a user's mailbox, in the order of their files' names
  // (their arrival); none when the mailbox is not there.
  std::vector<Stored> Messages(const std::string& user, const std::string& mailbox) const;

private:
  TempDir files_;
  std::unique_ptr<ChildProcess> server_;
  int implicit_ = 0;
  int starttls_ = 0;
  std::string mail_;
};
