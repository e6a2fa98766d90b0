#include "app/run/MailOutcome.h"

#include "smtp/KVsmtp.h"
#include "smtp/Submission.h"

#include <chrono>

void MailOutcome::Accepted(MailTry& attempt) {
  RunMail& mail = attempt.Mail;
  RunCounts& counts = control_.Counts;
  ++counts.Sent;
  if (!control_.Preview && (!mail.Missing.empty() || attempt.AttachmentMissed))
    ++counts.SentWithoutFile;
  mail.MessageId = smtp_.MessageID;
  if (!control_.Preview) {
    const std::string reply = OneLine(smtp_.AcceptReply());
    ledger_.Record(MailState::Accepted, mail, reply);
    ledger_.Report(mail, control_.Test ? "test-accepted" : "accepted", ReplyCodeOf(reply), reply);
    // A test send is no mail of the mailing: the Sent folder keeps the real ones.
    if (!control_.Test) copies_.Accepted(mail);
  } else {
    ledger_.Report(mail, "previewed", 0, {});
  }
  control_.FrontEnd.MailIdentified(mail.Number, smtp_.MessageID);
  control_.FrontEnd.MailEnded(mail.Number, mail.To.Entry, true, {});
}

void MailOutcome::Failed(MailTry& attempt, const std::string& failure, bool transport, bool overdue,
                         bool stoppedBefore) {
  RunMail& mail = attempt.Mail;
  const int number = mail.Number;
  const std::string& recipient = mail.To.Entry;
  SenderRefused(failure);
  // A run stopped as a whole tries nothing again.
  const bool temporary = !control_.CloseRequested && control_.StopReason.empty() &&
                         RetryPolicy::Temporary(smtp_.RefusalCode(), failure,
                                                transport || !attempt.ConnectCause.empty());
  const std::string reason = FailureReason(attempt, failure, stoppedBefore);
  // The end of data went out and no answer came back (the connection ended,
  // the wait outlasted its limit, the run was stopped): the server may have
  // taken the mail. Sent again, it could arrive twice; the journal keeps it
  // "sending", and only a resume that is told to sends it again. A refusal
  // is an answer, whatever step it came at: with CHUNKING the last chunk
  // goes before the replies to the sender and the recipients, and a mail
  // none of whose recipients was taken was never delivered.
  const bool unknown = attempt.EndOfDataSent && smtp_.RefusedAt() == TKVSMTP::TStep::None;
  // A stop is no failure: a mail it cut off before its end of data never
  // reached the server, and a later run sends it.
  const bool stopped = control_.CloseRequested && !unknown;
  const bool worthAnother = temporary && mail.Attempts <= retry_.Retries;
  const bool retry = worthAnother && !unknown;
  RunCounts& counts = control_.Counts;
  if (unknown)
    ++counts.Unknown;
  else if (stopped)
    ++counts.NotSent;
  else if (!retry)
    ++counts.Failed;
  mail.MessageId = smtp_.MessageID;
  // Whatever the late server says next must not meet the next mail.
  const auto dropLateAnswer = [this, overdue] {
    if (overdue && smtp_.Connected()) smtp_.DropConnection();
  };
  uint32_t wait = 0;
  try {
    TellMessageId(number);
    files_.Log(": ---Failure Sending Mail to " + recipient + "!---");
    files_.Log(": Reason: " + reason);
    const int code = smtp_.RefusalCode();
    if (retry) {
      wait = retry_.WaitBefore(mail.Attempts);
      files_.Log(": Retry " + std::to_string(mail.Attempts) + " of " +
                 std::to_string(retry_.Retries) + " of the mail to " + recipient + " in " +
                 std::to_string(wait) + " s");
      ledger_.Record(MailState::Deferred, mail, reason);
    } else if (stopped) {
      ledger_.Record(MailState::NotSent, mail, reason);
      ledger_.Report(mail, "not-sent", 0, reason);
    } else if (unknown) {
      const std::string text = "no answer to its end of data: " + reason;
      if (worthAnother) files_.Log(": Not tried again: the server may have taken the mail");
      ledger_.Record(MailState::Sending, mail, text);
      ledger_.Report(mail, "unknown", 0, text);
    } else {
      ledger_.Record(MailState::Failed, mail, reason);
      ledger_.Report(mail, "failed", code != 0 ? code : ReplyCodeOf(failure), reason);
    }
  } catch (...) {
    dropLateAnswer();
    throw;
  }
  dropLateAnswer();
  RunFrontEnd& frontEnd = control_.FrontEnd;
  if (retry) {
    mail.Due = RetryPolicy::Clock::now() + std::chrono::seconds(wait);
    frontEnd.MailDeferred(number, recipient, reason, mail.Attempts, retry_.Retries, wait);
    return;
  }
  if (unknown)
    frontEnd.MailUnknown(number, recipient, "no answer to its end of data: " + reason);
  else if (stopped)
    frontEnd.MailNotSent(number, recipient, reason);
  else
    frontEnd.MailEnded(number, recipient, false, reason);
}

void MailOutcome::NotSent(RunMail& mail, const std::string& reason) {
  ++control_.Counts.NotSent;
  files_.Log(": ---Failure Sending Mail to " + mail.To.Entry + "!---");
  files_.Log(": Reason: " + reason);
  ledger_.Record(MailState::NotSent, mail, reason);
  ledger_.Report(mail, "not-sent", 0, reason);
  control_.FrontEnd.MailNotSent(mail.Number, mail.To.Entry, reason);
}

void MailOutcome::JournalFailed(const RunMail& mail, bool accepted, const std::string& fault) {
  if (accepted) {
    ++control_.Counts.Sent;
    control_.FrontEnd.MailEnded(mail.Number, mail.To.Entry, true, {});
    return;
  }
  ++control_.Counts.NotSent;
  const std::string reason = "Not sent: the journal could not be written (" + fault + ")";
  ledger_.Report(mail, "not-sent", 0, reason);
  control_.FrontEnd.MailNotSent(mail.Number, mail.To.Entry, reason);
}

void MailOutcome::NeverTried(const RunMail& mail, const std::string& reason) {
  ++control_.Counts.NotSent;
  files_.TryLog(": ---Failure Sending Mail to " + mail.To.Entry + "!---");
  files_.TryLog(": Reason: " + reason);
  ledger_.Report(mail, "not-sent", 0, reason);
  control_.FrontEnd.MailStarting(mail.Number, mail.To.Entry);
  control_.FrontEnd.MailNotSent(mail.Number, mail.To.Entry, reason);
}

void MailOutcome::PassedOver(const RunMail& mail, const RunJournal::Entry& entry) {
  const std::string to = "mail " + std::to_string(mail.Number) + " to " + mail.To.Entry;
  // The report proves the whole mailing: what the journal kept of the earlier try.
  RunMail earlier = mail;
  earlier.MessageId = entry.MessageId;
  earlier.Attempts = entry.Attempt;
  earlier.Started = entry.Started;
  if (entry.State == MailState::Accepted) {
    ++control_.Counts.AcceptedBefore;
    files_.Log(": Resume: " + to + " was accepted before: " + entry.Text);
    ledger_.Report(earlier, "accepted-before", ReplyCodeOf(entry.Text), entry.Text, entry.Time);
    control_.FrontEnd.MailPassedOver(mail.Number, mail.To.Entry, true,
                                     "accepted before: " + entry.Text);
    return;
  }
  ++control_.Counts.Unknown;
  const std::string cutOff =
      "cut off while it was being sent at " + MailingLedger::ReadableTime(entry.Time);
  const std::string text = cutOff + "; its outcome is unknown, so it is not sent again";
  files_.Log(": Resume: " + to + " was " + text);
  ledger_.Report(earlier, "unknown", 0, text, entry.Time);
  control_.FrontEnd.MailPassedOver(mail.Number, mail.To.Entry, false,
                                   "unknown: " + cutOff + "; not sent again");
}

bool MailOutcome::FileNotFound(const std::string& name) {
  // A blank line in the control file is no file anyone meant to attach; its
  // "File not found" line stays in the log all the same.
  if (name.find_first_not_of(" \t") == std::string::npos) return false;
  ++control_.Counts.FilesNotFound;
  control_.FrontEnd.FileNotFound(name);
  return true;
}

void MailOutcome::SecurityFailed(const std::string& text, bool repeats) {
  // The mail's reason line tells it in the log. Another try would meet the
  // same answer (and a refused login tried mail after mail would lock the
  // account): the rest of the run is not sent.
  if (repeats) control_.StopSending(text);
  if (control_.MayAsk()) control_.FrontEnd.Error(text);
}

void MailOutcome::TellMessageId(int number) {
  const std::string& id = smtp_.MessageID;
  if (id.empty()) return;
  files_.Log(": Message-ID: " + id);
  control_.FrontEnd.MailIdentified(number, id);
}

void MailOutcome::SenderRefused(const std::string& failure) {
  // Every further mail would meet the same want of a login.
  if (const std::string wanted = accounts_.LoginWanted(); !wanted.empty()) {
    if (control_.StopReason.empty()) SecurityFailed(wanted, true);
    return;
  }
  // Every further mail would meet the same refusal of the sender.
  if (!StopOnRefusedSender || smtp_.RefusedAt() != TKVSMTP::TStep::Mail) return;
  const int code = smtp_.RefusalCode();
  if (code < 500 || code > 599 || !control_.StopReason.empty()) return;
  control_.StopSending("the server refused the sender " + files_.Run.SenderAddress + ": " +
                       OneLine(failure));
}

std::string MailOutcome::FailureReason(const MailTry& attempt, const std::string& failure,
                                       bool stoppedBefore) const {
  if (stoppedBefore) return failure;
  // A stop during the mail is what failed it, whatever the wait it broke off says.
  if (control_.CloseRequested) {
    if (attempt.Encoding) return "The run was stopped while this mail was being encoded";
    if (control_.Preview) return "The run was stopped while this mail was being written";
    return "The run was stopped while this mail was being sent";
  }
  if (const std::string wanted = accounts_.LoginWanted(); !wanted.empty()) return wanted;
  return OneLine(attempt.ConnectCause.empty() ? failure : attempt.ConnectCause);
}
