// The mailing's ledger: what became of every mail of the control file
// across runs. It owns the journal (Farnpost.JNL) and feeds the report; it
// decides, before a run sends anything, whether the run resumes an earlier
// one or starts over, asks the front end where a person can answer, and
// says for each mail read whether it is sent or passed over.
//
// The run (DistributionRun) asks it what to send and tells it what
// happened; the ledger never talks to the server, and tells nothing of a
// mail's outcome itself: the run's MailOutcome does.
#pragma once

#include "app/frontend/RunCounts.h"
#include "app/frontend/RunFrontEnd.h"
#include "app/ledger/RunJournal.h"
#include "app/ledger/RunReport.h"
#include "app/mailing/ControlFile.h"
#include "app/mailing/MailingCheck.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

// One mail of the control file, as the run and its ledger know it.
struct RunMail {
  using Clock = std::chrono::steady_clock;

  int Number = 0;
  controlfile::Recipient To;
  std::vector<std::string> Attachments; // the lines that name a file that is there
  std::vector<std::string> Missing;     // the non-blank lines that name no file
  std::vector<std::string> Lines;       // the recipient line, then every line after it
  std::string Key;                      // in the journal
  int Attempts = 0;
  std::string Started; // the journal's time of the first try
  std::string MessageId;
  Clock::time_point Due; // of the next try, once deferred
};

class MailingLedger {
public:
  // log writes one run-log line; its text begins with ": ".
  MailingLedger(RunFrontEnd& frontEnd, std::function<void(const std::string&)> log);
  ~MailingLedger();
  MailingLedger(const MailingLedger&) = delete;
  MailingLedger& operator=(const MailingLedger&) = delete;

  // Settings of a run without a person watching it; the window asks its
  // question at "Start!" instead of Resume.
  // Send only the mails the journal does not show accepted.
  bool Resume = false;
  // With Resume, also the mails cut off after their end of data.
  bool ResendUnknown = false;
  // Every mail again, though the journal shows some accepted. Without it
  // or Resume, a run without a person to ask sends nothing when the
  // journal shows mails of this mailing accepted or cut off (SentBefore).
  bool SendAgain = false;
  // "Start!" asks before sending mails that the journal shows accepted.
  bool AsksAboutEarlierRuns = true;
  // The report's file (--report): one record for every mail of the
  // mailing, this run's and those an earlier run sent; made only once the
  // run owns the folder, so that a run kept out changes no file.
  std::string ReportPath;
  // Send the mails whose attachment lines name no readable file without
  // those files, unasked (--allow-missing). Otherwise the window asks
  // before anything is sent, and a run without a person to ask
  // (AsksAboutMissingFiles false) sends nothing.
  bool AllowMissing = false;
  bool AsksAboutMissingFiles = true;
  // What a mail to this recipient is made of beyond its control-file lines
  // (its filled text and subject), part of its key; unset or empty: nothing.
  using Identity = std::function<std::string(const controlfile::Recipient&)>;
  Identity MailIdentity;
  // The lines that key a mail in the journal: its control-file lines, and
  // what its fields fill in (identity) when they fill anything.
  static std::vector<std::string> KeyLines(std::vector<std::string> lines, std::string identity);
  // The digest of a mailing, from what defines it (its setting lines and
  // text); empty when nothing does.
  static std::string DigestOf(const std::vector<std::string>& definingLines);
  // What the journal of earlier runs holds of each mail of a look over the
  // control file, in its order: the last record, or none. Nothing at all
  // where the journal holds no run of the mailing of this digest.
  static std::vector<const RunJournal::Entry*> EntriesOf(const RunJournal::Earlier& earlier,
                                                         const std::string& digest,
                                                         const mailingcheck::Report& mailing);
  // Told the record of every mail once its outcome in this run is known.
  std::function<void(const ReportedMail&)> OnMailReported;
  // Accepted mails are copied to the Sent folder: the report gets its
  // sent_copy field, and an accepted mail's record waits for CopyEnded.
  bool SentCopies = false;

  // Before the first mail of a run: reads the journal of earlier runs,
  // decides (asking where mayAsk) whether this run resumes, and begins
  // this run's records. A preview keeps no journal. False when the run is
  // to end with nothing sent. Raises EStreamError (logged) when the
  // journal cannot be read or written.
  bool Begin(const std::string& settingsDigest, bool preview, bool mayAsk);
  // Before anything is sent: whether the mails may go without the files
  // that the look over the control file found missing ("line N: path");
  // false when nothing is to be sent. Changes no file but the log.
  bool AgreeToMissing(const std::vector<std::string>& missing, bool mayAsk);
  // Gives a mail read from the control file its key.
  void Read(RunMail& mail);
  // A resumed run's mail that the journal shows accepted, or unknown (cut
  // off after its end of data) where those are not sent again: its earlier
  // record, for the run to tell. None when the mail is sent.
  const RunJournal::Entry* PassedOver(const RunMail& mail);
  // A mail's new state, on the disk as RunJournal::Record says.
  void Record(MailState state, const RunMail& mail, const std::string& text);
  // Whether the last "sending" recorded is on the disk (RunJournal::OnDisk).
  bool OnDisk() { return !journal_ || journal_->OnDisk(); }
  // The mail's record for the report.
  // ended: when it ended, if not now.
  void Report(const RunMail& mail, const char* state, int code, const std::string& reply,
              const std::string& ended = {});
  // The copy of an accepted mail in the Sent folder ended: "saved", or
  // "failed: why"; its record goes to the report now.
  void CopyEnded(int number, const std::string& outcome);
  // The run's end: what a resume found, and the journal's last line.
  void End(RunStop stopped);
  // The last Begin sent nothing because mails of this mailing went out
  // before, and neither Resume nor SendAgain said what to do.
  bool SentBefore() const noexcept { return sentBefore_; }
  // Why the report stopped before the run's end; empty while it is whole.
  const std::string& ReportFault() const noexcept { return reportFault_; }

  // A journal's time as a person reads it: 2026-12-16 17:20:01.
  static std::string ReadableTime(const std::string& journalTime);

private:
  void Log(const std::string& text) const { log_(text); }
  // Makes the report's file, when one is asked for; raises EStreamError.
  bool OpenReport();
  // Hands a record to OnMailReported and the report.
  void Emit(const ReportedMail& record);
  // "the run of ..." or "the runs from ... to ..." of this mailing.
  std::string EarlierRuns() const;
  // The window's question about an earlier run of the mailing: nothing
  // when nothing is to be sent, else whether only the rest is sent.
  std::optional<bool> AskAboutEarlierRun(int total, int accepted, int unknown, bool mayAsk);
  // Without a person to ask: nothing is sent, and the ways on are named.
  std::optional<bool> RefuseToSendAgain(int total, int accepted, int unknown);

  RunFrontEnd& frontEnd_;
  std::function<void(const std::string&)> log_;
  std::string settingsDigest_;
  RunJournal::MailKeys keys_;
  std::unique_ptr<RunJournal> journal_;
  RunJournal::Earlier earlier_;
  bool resuming_ = false;
  bool sentBefore_ = false;
  std::unique_ptr<RunReport> report_;
  std::string reportFault_;
  // Accepted mails whose copy in the Sent folder has no outcome yet.
  std::vector<ReportedMail> held_;
  int newMails_ = 0;
  std::unordered_set<std::string> seenKeys_;
};
