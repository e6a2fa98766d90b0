// The account of the run's connection. The accounts file is read at a
// run's start; before every connection the component's TLS and login are
// set from the account of its host and port (another host named at
// "Invalid Host!" gets its own, never the first one's login). The secret
// comes from the account's source (a command bounded by the wait limit and
// a stop, whose error line is logged) or is asked for once a run and kept
// in memory for that run only. The IMAP login's secret for the Sent copies
// comes from the same place, asked for once where both logins are one.
#pragma once

#include "app/account/Accounts.h"
#include "app/run/RunFiles.h"
#include "platform/Secret.h"

#include <optional>
#include <string>

class TKVSMTP;

class AccountConnector {
public:
  AccountConnector(RunControl& control, RunFiles& files, TKVSMTP& smtp)
      : control_(control), files_(files), smtp_(smtp) {}

  // Reads the accounts file at a run's start and makes sure that a login
  // will have its secret; raises (after a log line) when not.
  void Prepare();
  // The account of the component's host and port, when there is one.
  const Account* Find() const;
  const Accounts& All() const noexcept { return accounts_; }
  // Sets the component's TLS and login from the account of its host and port.
  void Apply();
  // The secret for the component's login, before the connection is made.
  platform::Secret SecretForLogin();
  // The secret of the IMAP login of account, asked for once a run where a
  // person can answer; fault says why there is none.
  platform::Secret ImapSecret(const Account& account, const std::string& imapHost,
                              std::string& fault);
  // When the server refused the mail for want of a login (530) that no
  // account makes: what to add to the accounts file; else empty.
  std::string LoginWanted() const;
  // A typed password serves one run.
  void EndRun() noexcept { typedPassword_.reset(); }

private:
  RunControl& control_;
  RunFiles& files_;
  TKVSMTP& smtp_;
  Accounts accounts_;
  // The account of the connection being made; points into accounts_.
  const Account* account_ = nullptr;
  // The password typed in this run, wiped at its end; asked for once.
  std::optional<platform::Secret> typedPassword_;
  bool passwordAsked_ = false;
};
