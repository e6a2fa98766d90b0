/*
 * Connects the run's accounts file to the SMTP component. Prepare loads the accounts and fails
 * early, with a log line and EAccountsError, when the account for the configured host and port
 * logs in but has no TLS or no way to get a secret. Apply, before each connection, looks up the
 * account again for the component's current host and port and copies its settings into the
 * component; SecretForLogin and LoginWanted then rely on the account_ it left. Secrets come from
 * the account's source, else from a password typed once a run, and an IMAP password typed for the
 * same user is kept for the SMTP login too.
 */
#include "app/run/AccountConnector.h"

#include "smtp/KVsmtp.h"

#include <chrono>

void AccountConnector::Prepare() {
  passwordAsked_ = false;
  // account_ points into accounts_, which is replaced just below.
  account_ = nullptr;
  try {
    accounts_ = Accounts::Load(Accounts::DefaultPath());
  } catch (const EAccountsError& error) {
    files_.Log(": " + error.Message());
    throw;
  }
  const Account* account = Find();
  // No account, or one without a user, means no login, so there is nothing to check.
  if (!account || account->User.empty()) return;
  std::string text;
  if (Accounts::TlsFor(account, smtp_.Port) == tmOff) {
    // A block without a port takes the port's TLS, and this port has none.
    text = accounts_.Path() + ":" + std::to_string(account->Line) + ": account " + account->Name +
           " logs in, but names no tls, and port " + std::to_string(smtp_.Port & 0xFFFF) +
           " has no TLS of its own (465 has implicit, 587 starttls): a password is never sent "
           "in clear; say tls implicit or tls starttls. Nothing was sent";
  } else if (control_.FrontEnd.AsksForPasswords() ||
             accounts_.SourceOf(*account) != SecretSource::None) {
    return;
  } else {
    text = accounts_.NoSourceText(*account) + "; nobody can be asked here, so nothing was sent";
  }
  files_.Log(": " + text);
  throw EAccountsError(text);
}

const Account* AccountConnector::Find() const {
  return accounts_.Find(smtp_.Host, smtp_.Port);
}

void AccountConnector::Apply() {
  account_ = Find();
  smtp_.Submission.Tls = Accounts::TlsFor(account_, smtp_.Port);
  smtp_.Submission.User = account_ ? account_->User : std::string();
  smtp_.Submission.Auth = account_ ? account_->Auth : acAuto;
  smtp_.Submission.Ehlo = account_ && account_->Ehlo;
  smtp_.TrustAnchors = account_ ? accounts_.TrustAnchors(*account_) : std::string();
}

platform::Secret AccountConnector::SecretForLogin() {
  if (!account_) throw ESubmissionError("No account names a password", true);
  const Account& account = *account_;
  const bool ownSource = !account.PasswordCommand.empty() || account.HasPassword;
  RunFrontEnd& frontEnd = control_.FrontEnd;
  try {
    std::string said;
    // Bounded as every wait for the server is, and by a stop.
    platform::Secret secret = accounts_.Secret(
        account, [this] { return control_.CloseRequested; },
        std::chrono::milliseconds(smtp_.WaitLimit), said);
    if (!said.empty())
      files_.Log(": The password-command of account " + account.Name + " says: " + said);
    return secret;
  } catch (const EAccountsError& error) {
    // A command ended by a stop is the stop's doing, not a fault of the source.
    if (control_.CloseRequested) throw ESubmissionError(error.Message(), false);
    // When the account's own source fails, a typed password does not replace it.
    if (ownSource || !frontEnd.AsksForPasswords()) throw ESubmissionError(error.Message(), true);
  }
  if (!typedPassword_) {
    const std::string none = "No password was given for " + account.User + "; nothing was sent";
    // passwordAsked_ makes it one question a run: after an empty or refused answer, no later
    // connection asks again.
    if (passwordAsked_ || !control_.MayAsk()) throw ESubmissionError(none, true);
    passwordAsked_ = true;
    platform::Secret typed;
    if (!frontEnd.Password("Password of " + account.User + " at " + smtp_.Host + ":", typed) ||
        typed.Empty())
      throw ESubmissionError(none, true);
    typedPassword_ = std::move(typed);
  }
  // A copy, so the kept password serves later connections of the run.
  return typedPassword_->Copy();
}

platform::Secret AccountConnector::ImapSecret(const Account& account, const std::string& imapHost,
                                              std::string& fault) {
  // Raises nothing for a missing secret: it returns an empty one and sets fault instead; a secret
  // from the source leaves fault untouched.
  const Account login = Accounts::ImapLogin(account);
  platform::Secret secret;
  try {
    std::string said;
    secret = accounts_.Secret(
        login, [this] { return control_.CloseRequested; },
        std::chrono::milliseconds(smtp_.WaitLimit), said);
    if (!said.empty())
      files_.Log(": The IMAP password-command of account " + account.Name + " says: " + said);
  } catch (const EAccountsError& error) {
    // Only an account with no source of its own falls back to a typed password, and only when no
    // stop was asked and a person can answer.
    const bool ownSource = !login.PasswordCommand.empty() || login.HasPassword;
    if (ownSource || control_.CloseRequested || !control_.FrontEnd.AsksForPasswords()) {
      fault = "no password for the IMAP login: " + OneLine(error.Message());
    } else if (!control_.FrontEnd.Password("Password of " + login.User + " at " + imapHost +
                                               " (for the copies in the Sent folder):",
                                           secret) ||
               secret.Empty()) {
      fault = "no password was given for " + login.User + " at " + imapHost;
    } else if (login.User == account.User && !typedPassword_ && account.PasswordCommand.empty() &&
               !account.HasPassword) {
      // The same login for both servers is asked for once.
      typedPassword_ = secret.Copy();
    }
  }
  return secret;
}

std::string AccountConnector::LoginWanted() const {
  // RFC 4954 6: 530 5.7.0 Authentication required.
  const bool refused =
      smtp_.RefusedAt() == TKVSMTP::TStep::Mail || smtp_.RefusedAt() == TKVSMTP::TStep::Rcpt;
  // Only a 530 at MAIL or RCPT, on a connection without a login, gets advice.
  if (!refused || smtp_.RefusalCode() != 530 || !smtp_.Submission.User.empty()) return {};
  const std::string port = std::to_string(smtp_.Port & 0xFFFF);
  const std::string server = smtp_.Host + " port " + port;
  std::string text = smtp_.Host + " asks for a login (" + OneLine(smtp_.FailureReply()) + "), and ";
  if (account_) {
    text += "the account " + account_->Name + " (" + accounts_.Path() + ":" +
            std::to_string(account_->Line) + ") names no user: add user and password-command to it";
  } else {
    // Suggests tls starttls only for a port whose default TLS is off.
    text += "no account in " + accounts_.Path() + " is for " + server +
            ": add one there with host " + smtp_.Host + ", port " + port +
            (DefaultTlsMode(smtp_.Port) == tmOff ? ", tls starttls" : "") +
            ", user and password-command";
  }
  return text + "; nothing was sent";
}
