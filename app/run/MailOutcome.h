// What a try of a mail came to, decided and told in one place: accepted,
// failed, deferred for another try, not sent (a stop, a limit, a refusal
// of the whole run) or unknown (cut off after its end of data, so never
// sent again unasked); and a resumed run's mail passed over. Every telling
// keeps one order: the counts, the log's lines, the journal, the report,
// then the front end. The journal's record of a mail is on the disk before
// the step that depends on it.
#pragma once

#include "app/ledger/MailingLedger.h"
#include "app/run/AccountConnector.h"
#include "app/run/CopySender.h"
#include "app/run/RetryPolicy.h"
#include "app/run/RunFiles.h"

#include <string>

class TKVSMTP;

class MailOutcome {
public:
  MailOutcome(RunControl& control, RunFiles& files, MailingLedger& ledger, TKVSMTP& smtp,
              RetryPolicy& retry, AccountConnector& accounts, CopySender& copies)
      : control_(control), files_(files), ledger_(ledger), smtp_(smtp), retry_(retry),
        accounts_(accounts), copies_(copies) {}

  // A 5xx to MAIL FROM ends the whole run's sending, as a refused login does.
  bool StopOnRefusedSender = false;

  // The server took the mail of this try (or, in a preview, it was written).
  void Accepted(MailTry& attempt);
  // A try that failed with failure: transport, the connection failed,
  // broke or outlasted its wait; overdue, the wait's limit ended it;
  // stoppedBefore, a stop had come before it began. Decides whether the
  // mail is tried again later, and tells it.
  void Failed(MailTry& attempt, const std::string& failure, bool transport, bool overdue,
              bool stoppedBefore);
  // A mail the run stops before: logged, journaled and counted as not sent.
  void NotSent(RunMail& mail, const std::string& reason);
  // The journal failed during a try, before the mail's end of data could
  // go out, or after the server took it (accepted).
  void JournalFailed(const RunMail& mail, bool accepted, const std::string& fault);
  // A mail never tried because the journal failed: what can be written of
  // it is, as the disk may be full.
  void NeverTried(const RunMail& mail, const std::string& reason);
  // A resumed run's mail that the journal shows accepted or cut off.
  void PassedOver(const RunMail& mail, const RunJournal::Entry& earlier);
  // A file listed for a mail is not there: counted and told. False for a
  // blank line, which is no file anyone meant.
  bool FileNotFound(const std::string& name);
  // A failure of TLS or the login: shown; one that would recur stops the
  // run's sending.
  void SecurityFailed(const std::string& text, bool repeats);

private:
  void TellMessageId(int number);
  void SenderRefused(const std::string& failure);
  // The one-line reason of a failed mail, for the log and the front end.
  std::string FailureReason(const MailTry& attempt, const std::string& failure,
                            bool stoppedBefore) const;

  RunControl& control_;
  RunFiles& files_;
  MailingLedger& ledger_;
  TKVSMTP& smtp_;
  RetryPolicy& retry_;
  AccountConnector& accounts_;
  CopySender& copies_;
};
