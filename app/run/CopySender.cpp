/*
 * Saves copies of the run's accepted mails in the account's IMAP Sent folder through a SentCopy
 * worker. Start resets the state, then creates the worker only when the account names an IMAP host
 * and its secret is fetched without fault. After a fault, copies_ stays empty but fault_ is kept,
 * so each accepted mail ends at once as a failed copy with that fault. copying_ holds each mail's
 * recipient from Accepted until Ended reports its outcome. Take drains the finished outcomes, and
 * Finish waits a bounded time for the rest and then logs the counts.
 */
#include "app/run/CopySender.h"

#include "app/ledger/MailingLedger.h"
#include "smtp/KVsmtp.h"

#include <chrono>

void CopySender::Start() {
  // Everything is cleared first, so a run with no IMAP host inherits no worker or fault from the
  // run before.
  copies_.reset();
  fault_.clear();
  copying_.clear();
  const Account* account = accounts_.Find();
  // Here both copies_ and fault_ stay empty, so Accepted and Finish do nothing for the whole run.
  if (!account || account->ImapHost.empty()) return;
  const Account login = Accounts::ImapLogin(*account);
  SentCopy::Settings settings;
  settings.Host = account->ImapHost;
  settings.Port = Accounts::ImapPortOf(*account);
  settings.Tls = Accounts::ImapTlsOf(*account);
  settings.User = login.User;
  settings.Folder = account->SentFolder;
  settings.TrustAnchors = accounts_.All().TrustAnchors(*account);
  settings.WaitLimit = std::chrono::milliseconds(smtp_.WaitLimit);
  const std::string where = settings.Host + " port " + std::to_string(settings.Port);
  files_.Log(": Copies of the accepted mails go to the Sent folder" +
             (settings.Folder.empty() ? std::string() : " " + settings.Folder) + " at " + where +
             " as " + login.User);
  platform::Secret secret = accounts_.ImapSecret(*account, settings.Host, fault_);
  if (!fault_.empty()) {
    files_.Log(": Warning: no copy in the Sent folder in this run: " + fault_);
    return;
  }
  copies_ = std::make_unique<SentCopy>(std::move(settings), std::move(secret));
}

void CopySender::Accepted(const RunMail& mail) {
  if (!copies_ && fault_.empty()) return;
  copying_[mail.Number] = mail.To.Entry;
  if (!copies_) {
    Ended({mail.Number, false, fault_});
    return;
  }
  // Add hands back an outcome when the copy fails at once; that one is ended here, then any others
  // already finished are taken.
  if (auto failed = copies_->Add(mail.Number, smtp_, [this] { return control_.CloseRequested; }))
    Ended(*failed);
  Take();
}

void CopySender::Take() {
  if (!copies_) return;
  for (const SentCopy::Outcome& outcome : copies_->Take())
    Ended(outcome);
}

void CopySender::Ended(const SentCopy::Outcome& outcome) {
  const auto copying = copying_.find(outcome.Number);
  // An outcome whose number is not in copying_ is reported with an empty recipient.
  const std::string recipient = copying != copying_.end() ? copying->second : std::string();
  if (copying != copying_.end()) copying_.erase(copying);
  if (outcome.Saved) {
    ++control_.Counts.CopiesSaved;
    ledger_.CopyEnded(outcome.Number, "saved");
    return;
  }
  ++control_.Counts.CopiesFailed;
  const std::string reason = OneLine(outcome.Text);
  files_.Log(": Warning: the copy of the mail to " + recipient +
             " in the Sent folder failed: " + reason + "; the mail itself was sent");
  ledger_.CopyEnded(outcome.Number, "failed: " + reason);
  control_.FrontEnd.CopyFailed(outcome.Number, recipient, reason);
}

void CopySender::Finish() {
  if (!copies_ && fault_.empty()) return;
  if (copies_) {
    Take();
    if (const int left = copies_->Outstanding(); left > 0) {
      control_.FrontEnd.Status("Saving " + std::to_string(left) + " copies in the Sent folder");
      // Bounded: a server that stalls does not hold the run's end.
      const std::chrono::milliseconds limit = smtp_.WaitLimit > 0
                                                  ? std::chrono::milliseconds(smtp_.WaitLimit)
                                                  : std::chrono::milliseconds(60000);
      copies_->Finish(limit, [this] { return control_.CloseRequested; });
      Take();
    }
  }
  files_.Log(": Sent folder: " + std::to_string(control_.Counts.CopiesSaved) + " saved, " +
             std::to_string(control_.Counts.CopiesFailed) + " failed");
}
