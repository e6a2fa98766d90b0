// The distribution run: reads the control file, hands the SMTP component
// KVSMTP1 one mail per recipient, and ends it all in the close sequence.
// What it reads and in which order, what it asks the ledger and when it
// tries a mail is here; its collaborators do the rest: ComponentEvents
// answers the component's events, MailOutcome tells what each try came to,
// RetryPolicy says when a mail is tried again, AccountConnector sets up the
// login, CopySender keeps the Sent folder's copies, RunFiles holds the log
// and the control file.
//
// The run knows no widget. A front end asks its questions and shows its
// status: the main window with dialogs and a status bar, or a program
// without a window that answers on its own. Both get the same run: the same
// control-file reading, component settings, handlers and log lines.
//
// Everything runs on the one thread that processes the messages. The
// component's waits keep them flowing, so a front end's clicks, close
// requests and dialogs are handled while a run waits for the server.
#pragma once

#include "app/compose/MailingText.h"
#include "app/compose/Placeholders.h"
#include "app/frontend/RunCounts.h"
#include "app/frontend/RunFrontEnd.h"
#include "app/ledger/MailingLedger.h"
#include "app/mailing/ControlFile.h"
#include "app/run/AccountConnector.h"
#include "app/run/ComponentEvents.h"
#include "app/run/CopySender.h"
#include "app/run/MailOutcome.h"
#include "app/run/RetryPolicy.h"
#include "app/run/RunControl.h"
#include "app/run/RunFiles.h"
#include "smtp/KVsmtp.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class DistributionRun {
public:
  explicit DistributionRun(RunFrontEnd& frontEnd);
  ~DistributionRun();
  DistributionRun(const DistributionRun&) = delete;
  DistributionRun& operator=(const DistributionRun&) = delete;

  // The SMTP client of every run, with the program's settings and wiring.
  std::unique_ptr<TKVSMTP> KVSMTP1;

  // A setting of a run without a person watching it; the window leaves it
  // empty. When set, nothing is sent and no connection is made: every mail
  // is composed and written to this folder as NNN.eml (the message as a
  // server stores it) and NNN.env (its MAIL FROM and RCPT TO lines).
  // (A limit on the waits for the server is KVSMTP1->WaitLimit: a mail
  // whose wait outlasts it fails, and its connection is dropped so that the
  // next mail connects anew.)
  std::string PreviewFolder;
  // What sends the mails a run left unsent, for its summary.
  std::string WayOn = "Start! offers to send the rest";
  // The file whose text every mail carries instead of the fixed lines. Empty:
  // Farnpost.TXT in the current folder, when there is one.
  std::string BodyFile;
  // The table of every recipient's fields. Empty: Farnpost.CSV in the
  // current folder, when there is one.
  std::string FieldsFile;
  // A test send: the first TestCount mails go to this address instead of
  // their recipients, their subjects beginning "[Test for <recipient>]";
  // the journal keeps nothing of it, so the real run sends every mail.
  std::string TestAddress;
  int TestCount = 1;

  // The mailing's ledger: the journal, resume, the report (its settings
  // are the run's too).
  MailingLedger Ledger;

  // --- Retries and limits (see RetryPolicy) ---------------------------------
  int Retries = 0;
  std::vector<uint32_t> RetryWaits = {60, 300, 900};
  int MaxMails = 0;
  uint32_t MaxSeconds = 0;
  // A 5xx to MAIL FROM ends the whole run's sending, as a refused login does.
  bool StopOnRefusedSender = false;
  // Why the last run stopped before its end.
  RunStop Stopped() const noexcept { return control_.Stopped; }

  // How many mails a run over the control file in the current folder
  // sends: its first recipient and every later line holding "@". 0 when
  // the file cannot be read.
  static int CountMails();

  // Where this run's text and fields come from: what the window shows a
  // mailing with, so that it looks as the run sends it.
  compose::MailingText Text() const { return {BodyFile, FieldsFile, TestAddress}; }

  // What the last run (or the one in progress) has come to so far.
  const RunCounts& Counts() const noexcept { return control_.Counts; }
  // The line that ends a run in the log and the status text:
  // "Run finished: 28 sent, 2 failed, 1 file not found".
  std::string Summary() const;

  // The close sequence: QUIT when a connection was made, then the control
  // file is closed and the log gets its end line and is closed. Leaves
  // CanClose true; an error of the disconnect escapes.
  void FormCloseQuery(bool& CanClose);
  // One distribution run over the control file. Returns at its end or when
  // the control file cannot be opened; any other error escapes.
  void Button1Click();
  // Completes the current mail and sends it; never lets a send error escape.
  void MailSenden();

  // A request to end: the wait in progress ends, the mails still to come
  // are not sent, and nothing more is asked. The front end runs the close
  // sequence once the run has returned.
  void RequestClose();
  // From now on nobody answers an error box (a termination signal, a program
  // without a window): a close step that fails is reported on standard error
  // and in the log, where it can still be written, and the close sequence
  // goes on with its next step, so that it always ends.
  void SetUnattended() noexcept { control_.Unattended = true; }
  bool Unattended() const noexcept { return control_.Unattended; }
  // Forgets a close request, after a close sequence that failed.
  void ForgetCloseRequest() noexcept { control_.CloseRequested = false; }
  bool CloseRequested() const noexcept { return control_.CloseRequested; }
  bool InProgress() const noexcept { return runInProgress_; }
  bool Closing() const noexcept { return closing_; }
  bool HasConnected() const noexcept { return files_.Run.HasConnected; }

private:
  using Clock = RetryPolicy::Clock;

  // Writes a run-log line: the time text, then the text (which begins with ": ").
  void Log(const std::string& text) { files_.Log(text); }
  // Each run's start: the settings given to the collaborators, the counts anew.
  void BeginRun();
  void ReadSettings(controlfile::Reader& reader);
  void ReadRecipients(controlfile::Reader& reader);
  // A mail read from the control file: the retries that are due go first.
  void MailRead(RunMail mail);
  // One try of a mail, with every outcome recorded; the mail comes back,
  // with its next try's time when it is deferred.
  RunMail Attempt(RunMail mail);
  // Tries the deferred mails whose time has come; with all, waits for
  // every one of them (a close request or a limit ends the wait).
  void RetryDeferred(bool all);
  // Unattended, a connect that failed is the run's, not the mail's: a host
  // that does not resolve ends the run; a refused or unanswered connect is
  // tried again after the run's waits, then ends it. True when it took the
  // mail in progress over.
  bool ConnectFailedForRun(MailTry& attempt);
  // The journal failed with fault: every mail not tried yet is told not
  // sent, and the run's end says why. Returns what the run ended with.
  std::string JournalLost(const std::string& fault);
  void DisconnectForClose();
  void PreviewPost();

  // Reads the mail text before the first mail; a file that cannot be taken
  // stops the run.
  void LoadMailText();
  // Reads the fields file before the first mail, when there is one.
  std::optional<mailfields::Table> LoadFields();
  // Logs and tells what the look over the control file found.
  // False when the run is to send nothing (files missing, not agreed to;
  // placeholders that cannot be filled, when Stopped() says FieldsWrong).
  bool CheckMailing();
  // Reads the fields and readies the filling of every mail; adds the
  // warnings to findings and returns what would make mails go out wrong
  // or incomplete (then nothing is filled).
  std::vector<std::string> PrepareMerge(mailingcheck::Report& report,
                                        std::vector<std::string>& findings);
  // Nothing is sent: the problems are logged and told.
  void RefuseFields(const std::vector<std::string>& problems);
  const std::vector<std::string>& MailTextLines() const {
    return mailText_ ? *mailText_ : compose::FixedText();
  }

  RunFrontEnd& frontEnd_;
  RunControl control_;
  RunFiles files_;
  RetryPolicy retry_;
  AccountConnector accounts_;
  CopySender copies_;
  MailOutcome outcome_;
  ComponentEvents events_;

  bool runInProgress_ = false;
  bool closing_ = false;
  int mailNumber_ = 0;
  // The digest that keys every mail: the six setting lines and the text.
  std::string settingsDigest_;
  std::deque<RunMail> deferred_;
  // The user's text for every mail of this run; none: the fixed lines.
  std::optional<std::vector<std::string>> mailText_;
  // Fills each mail's text and subject; none for a mailing without
  // placeholders or fields.
  std::unique_ptr<placeholders::Merge> merge_;
  std::string textName_; // the mail text's file
};
