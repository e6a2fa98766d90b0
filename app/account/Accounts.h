// The user's mail accounts: how to reach a server securely and who logs in
// there. The only unit that reads secrets; it hands the SMTP component a
// user and a secret, never a path or a command.
//
// The file is $XDG_CONFIG_HOME/farnpost/accounts (~/.config/farnpost/accounts
// when that variable is unset), in the spirit of msmtp's configuration: one
// block per server, each beginning with "account NAME", one setting a line,
// "#" beginning a comment line:
//
//   account work
//   host smtp.example.com        the server, as Farnpost.IN names it
//   port 587                     optional: without it, every port of the host
//   tls starttls                 implicit, starttls or off (default: by port)
//   user ann@example.com         the login; none without it
//   password-command pass show mail/work
//   auth auto                    auto, plain, login or xoauth2
//   ca-file /etc/ssl/company.pem a trust anchor beyond the system's
//   ehlo on                      on or off (default): a connection without
//                                TLS says EHLO too, and so gets PIPELINING
//   imap-host imap.example.com   a copy of every accepted mail goes to the
//                                Sent folder there (IMAP APPEND)
//   imap-port 993                993 (default; TLS from the first byte) or
//                                143 (STARTTLS required)
//   imap-tls implicit            implicit or starttls (default: by imap-port)
//   imap-user, imap-password, imap-password-command
//                                the IMAP login, where it is not user's
//   sent-folder Sent             default: the folder the server marks \Sent,
//                                else "Sent"
//
// A run takes the block whose host (any case) and port match Farnpost.IN's;
// a block without a port serves the other ports of its host, with each
// port's TLS (465 implicit, 587 STARTTLS). Two blocks for one host and
// port are a fault.
//
// Where the secret comes from, in this order:
// - password-command: run through /bin/sh -c, as the user wrote it, before
//   the connection is made; its standard output (one line end taken off)
//   is the secret, and the first line of its standard error is for the
//   log. It runs in a process group of its own, bounded by the run's limit
//   on a wait and by a stop, which end the whole group. It never sees the
//   secret in an argument, nor does any other program we start.
// - password: the rest of the line (double quotes around it are taken off),
//   only when the file can be read and written by its owner alone; a file
//   with a password that others may read is refused as a whole.
// - the desktop's keyring (Secret Service), where the session has a bus:
//   "secret-tool lookup service farnpost host HOST user USER", reading the
//   secret from its standard output through a pipe.
// - else the window asks once per run; farnpost-batch cannot, and refuses
//   to start.
// Faults in the file name the file, the line and the fault.
#pragma once

#include "platform/Exceptions.h"
#include "platform/Secret.h"
#include "smtp/Submission.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// A fault in the accounts file, or a secret that cannot be had.
class EAccountsError : public Exception {
public:
  using Exception::Exception;
};

struct Account {
  std::string Name;
  std::string Host;
  int32_t Port = 0; // 0: every port of the host
  std::optional<TTlsMode> Tls;
  std::string User;
  TAuthChoice Auth = acAuto;
  std::string PasswordCommand;
  bool HasPassword = false;
  std::string CaFile;
  // A connection without TLS and login says EHLO (a local relay's PIPELINING).
  bool Ehlo = false;
  // Where the block begins, for texts.
  int Line = 0;

  // The IMAP server that keeps a copy of every accepted mail in the Sent
  // folder; empty: none. Its TLS is never off.
  std::string ImapHost;
  int32_t ImapPort = 0; // 0: by ImapTls, 993 unless STARTTLS
  std::optional<TTlsMode> ImapTls;
  std::string ImapUser; // empty: User
  std::string ImapPasswordCommand;
  bool ImapHasPassword = false;
  std::string SentFolder; // empty: the folder the server marks \Sent, else "Sent"
  // Set on the login ImapLogin gives: its password line is imap-password.
  bool ImapPasswordLine = false;
};

// Where a secret comes from, as far as the file tells.
enum class SecretSource { None, Command, PasswordLine, Keyring };

class Accounts {
public:
  Accounts();
  ~Accounts();
  Accounts(Accounts&&) noexcept;
  Accounts& operator=(Accounts&&) noexcept;

  // The file's path from the environment.
  static std::string DefaultPath();
  // Reads a file; one that does not exist holds no accounts. Raises
  // EAccountsError "<file>:<line>: <fault>" or "<file>: <fault>".
  static Accounts Load(const std::string& path);

  // The block for a server, or nullptr.
  const Account* Find(const std::string& host, int32_t port) const;
  const std::vector<Account>& All() const noexcept { return accounts_; }
  const std::string& Path() const noexcept { return path_; }

  // The TLS mode for a connection: the account's, else the port's.
  static TTlsMode TlsFor(const Account* account, int32_t port);
  // The IMAP server's port and TLS (never tmOff).
  static int32_t ImapPortOf(const Account& account);
  static TTlsMode ImapTlsOf(const Account& account);
  // The account as the IMAP login sees it: its user and password source,
  // each the SMTP login's unless the imap- settings set it apart. Host stays
  // the SMTP server's (the keyring's entry and the texts name it).
  static Account ImapLogin(const Account& account);
  // The PEM text of the account's ca-file, read when the file was loaded.
  std::string TrustAnchors(const Account& account) const;

  // Where the account's secret comes from; the keyring counts only when it
  // holds one (it is looked up, and the answer wiped).
  SecretSource SourceOf(const Account& account) const;
  // The account's secret, fetched now. While a command runs, the program's
  // messages keep flowing; stop() returning true ends it, and so does the
  // limit (zero: none). The first line a password-command wrote to its
  // standard error comes back in said, for the log. Raises EAccountsError
  // with why there is none (and that line).
  platform::Secret Secret(const Account& account, const std::function<bool()>& stop,
                          std::chrono::milliseconds limit, std::string& said) const;
  // Why an account that logs in has no password where nobody can be asked,
  // and what to write instead.
  std::string NoSourceText(const Account& account) const;

  // The session has a keyring that may be asked (a session bus and secret-tool).
  static bool KeyringAvailable();

private:
  // With keepPasswords, the password lines are kept (in memory of their own);
  // otherwise they are read again, and only, when a login needs one.
  static Accounts Read(const std::string& path, bool keepPasswords);
  // Read's steps: a line into a setting, a setting into its block, the
  // checks of each block and of the whole file.
  class Reader;

  std::string path_;
  std::vector<Account> accounts_;
  // Per account, in the same order: its password and imap-password lines
  // (when kept) and its ca-file's text.
  std::vector<platform::Secret> passwords_;
  std::vector<platform::Secret> imapPasswords_;
  std::vector<std::string> anchors_;
};
