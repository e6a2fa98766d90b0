// The copies of a run's accepted mails in the Sent folder, where the
// account of the run's server names an IMAP server. They begin with the
// run (the IMAP login's secret fetched then); each accepted mail is queued
// as the server took it, the outcomes are taken whenever the run comes by,
// and the run's end waits a bounded time for the rest. A copy that fails
// is a warning in the log and the summary, never the mail's failure.
#pragma once

#include "app/account/SentCopy.h"
#include "app/run/AccountConnector.h"
#include "app/run/RunFiles.h"

#include <map>
#include <memory>
#include <string>

class MailingLedger;
class TKVSMTP;

class CopySender {
public:
  CopySender(RunControl& control, RunFiles& files, AccountConnector& accounts,
             MailingLedger& ledger, TKVSMTP& smtp)
      : control_(control), files_(files), accounts_(accounts), ledger_(ledger), smtp_(smtp) {}

  // The run's copies begin, where its account names an IMAP server; a
  // fault is logged, and every copy then fails with it.
  void Start();
  // Queues the copy of the mail the component has just had accepted.
  void Accepted(const RunMail& mail);
  // Logs, reports and counts the copies that have ended.
  void Take();
  // The run's end: waits a bounded time for the copies outstanding.
  void Finish();
  // Breaks off whatever is outstanding (the worker ends within a second).
  void Stop() noexcept { copies_.reset(); }

private:
  void Ended(const SentCopy::Outcome& outcome);

  RunControl& control_;
  RunFiles& files_;
  AccountConnector& accounts_;
  MailingLedger& ledger_;
  TKVSMTP& smtp_;
  std::unique_ptr<SentCopy> copies_;
  // Why no copy can be made in this run.
  std::string fault_;
  // The recipients of the mails whose copies have no outcome yet.
  std::map<int, std::string> copying_;
};
