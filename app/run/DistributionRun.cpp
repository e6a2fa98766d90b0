#include "app/run/DistributionRun.h"

#include "app/compose/MailPreview.h"
#include "app/mailing/MailingCheck.h"
#include "platform/Exceptions.h"
#include "platform/SysUtils.h"
#include "platform/Timers.h"
#include "transport/Lcore.h"
#include "transport/TlsChannel.h"

#include <utility>

namespace {

// How long the close sequence lets the server take to answer QUIT.
constexpr uint32_t QuitWaitMs = 1000;

} // namespace

DistributionRun::DistributionRun(RunFrontEnd& frontEnd)
    : KVSMTP1(std::make_unique<TKVSMTP>(nullptr)),
      Ledger(frontEnd, [this](const std::string& text) { Log(text); }), frontEnd_(frontEnd),
      control_(frontEnd), files_(control_), accounts_(control_, files_, *KVSMTP1),
      copies_(control_, files_, accounts_, Ledger, *KVSMTP1),
      outcome_(control_, files_, Ledger, *KVSMTP1, retry_, accounts_, copies_),
      events_(control_, files_, Ledger, *KVSMTP1, retry_, accounts_, outcome_) {
  compose::ApplySettings(*KVSMTP1);
  events_.Wire();
}

DistributionRun::~DistributionRun() = default;

void DistributionRun::RequestClose() {
  control_.CloseRequested = true;
  if (runInProgress_) KVSMTP1->Cancel();
}

// --- The distribution run ---------------------------------------------------

void DistributionRun::Button1Click() {
  if (closing_) return;
  if (runInProgress_) {
    // One run at a time: the run in progress owns the control file and the log.
    frontEnd_.Information("A distribution run is already in progress.");
    return;
  }
  runInProgress_ = true;
  struct RunEnd {
    DistributionRun& run;
    ~RunEnd() {
      run.runInProgress_ = false;
      // Whatever is outstanding is broken off; the worker ends within a second.
      run.copies_.Stop();
      run.accounts_.EndRun();
    }
  } runEnd{*this};

  if (!files_.OpenLog()) return;
  BeginRun();
  if (!files_.OpenControlFile()) return;
  try {
    files_.Run.ControlFile.CheckLineLengths(); // before the first mail goes out
    LoadMailText();
  } catch (const Exception& e) {
    Log(": " + e.Message());
    throw;
  }
  if (!CheckMailing()) {
    if (control_.Stopped == RunStop::None) control_.Stopped = RunStop::MissingFiles;
    return;
  }
  controlfile::Reader reader(files_.Run.ControlFile);
  ReadSettings(reader);
  Ledger.SentCopies = false;
  if (!control_.Preview) {
    control_.StopReason.clear();
    accounts_.Prepare();
    const Account* account = accounts_.Find();
    Ledger.SentCopies = account && !account->ImapHost.empty();
  }
  // A test send is no send of the mailing: it keeps no journal, as a preview.
  if (!Ledger.Begin(settingsDigest_, control_.Preview || control_.Test, control_.MayAsk())) {
    if (Ledger.SentBefore()) control_.Stopped = RunStop::SentBefore;
    return;
  }
  if (!control_.Preview) copies_.Start();
  try {
    ReadRecipients(reader);
    copies_.Finish();
  } catch (const EStreamError& e) {
    // The journal could not be written: what it would miss must not be sent.
    throw EStreamError(JournalLost(e.Message()));
  }
  if (control_.Stopped == RunStop::None && control_.CloseRequested)
    control_.Stopped = RunStop::Closed;
  Ledger.End(control_.Stopped);
  // The last mail's own status would stand for the whole run.
  const std::string summary = Summary();
  frontEnd_.Status(summary);
  Log(": " + summary);
}

void DistributionRun::BeginRun() {
  mailNumber_ = 0;
  control_.Counts = {};
  control_.Stopped = RunStop::None;
  control_.Preview = !PreviewFolder.empty();
  control_.Test = !TestAddress.empty();
  retry_.Retries = Retries;
  retry_.RetryWaits = RetryWaits;
  retry_.MaxMails = MaxMails;
  retry_.MaxSeconds = MaxSeconds;
  retry_.Begin();
  outcome_.StopOnRefusedSender = StopOnRefusedSender;
  if (control_.Preview)
    Log(": Preview: nothing is sent; the mails are written to " + PreviewFolder);
  if (control_.Test)
    Log(": Test: the first " + std::to_string(TestCount) +
        (TestCount == 1 ? " mail goes" : " mails go") + " to " + TestAddress +
        " instead of the recipients; the journal keeps nothing of it");
}

std::string DistributionRun::Summary() const {
  const RunCounts& counts = control_.Counts;
  const auto count = [](int n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
  };
  const char* heading = control_.Stopped == RunStop::Limit ? "Run stopped at its limit: "
                        : control_.CloseRequested          ? "Run stopped: "
                                                           : "Run finished: ";
  std::string summary = heading + std::to_string(counts.Sent) +
                        (PreviewFolder.empty() ? " sent, " : " written, ") +
                        std::to_string(counts.Failed) + " failed, " +
                        (counts.SentWithoutFile > 0
                             ? std::to_string(counts.SentWithoutFile) + " sent without a file, "
                             : std::string()) +
                        count(counts.FilesNotFound, "file not found", "files not found");
  if (counts.NotSent > 0) summary += ", " + std::to_string(counts.NotSent) + " not sent";
  if (counts.AcceptedBefore > 0)
    summary += ", " + std::to_string(counts.AcceptedBefore) + " accepted before";
  if (counts.Unknown > 0) summary += ", " + std::to_string(counts.Unknown) + " unknown";
  if (counts.NotSent > 0 && PreviewFolder.empty() && !WayOn.empty()) summary += "; " + WayOn;
  // The mails were sent; only their copies are missing.
  if (counts.CopiesFailed > 0)
    summary += "; warning: " + std::to_string(counts.CopiesFailed) +
               (counts.CopiesFailed == 1 ? " copy" : " copies") +
               " in the Sent folder failed (see the log)";
  return summary;
}

int DistributionRun::CountMails() {
  const controlfile::Contents contents = controlfile::Read();
  // The seventh line is a mail even where the file breaks off before it.
  return contents.Opened ? std::max<int>(1, static_cast<int>(contents.Mails.size())) : 0;
}

void DistributionRun::ReadSettings(controlfile::Reader& reader) {
  TRunState& run = files_.Run;
  const std::vector<std::string> lines = reader.SettingLines();
  run.ControlLine = lines[2];
  KVSMTP1->Host = controlfile::TrimBlanks(lines[0]);
  try {
    KVSMTP1->Port = controlfile::PortNumber(lines[1]);
  } catch (const controlfile::EInvalidPort& e) {
    Log(": " + e.Message());
    throw;
  }
  KVSMTP1->UserID = lines[2];
  run.SenderName = lines[3];
  run.SenderAddress = controlfile::TrimBlanks(lines[4]);
  run.MailSubject = lines[5];
  settingsDigest_ = MailingLedger::DigestOf(compose::DefiningLines(lines, MailTextLines()));
}

void DistributionRun::ReadRecipients(controlfile::Reader& reader) {
  deferred_.clear();
  std::optional<RunMail> mail;
  for (controlfile::Line line; reader.Next(line);) {
    files_.Run.ControlLine = line.Text;
    if (line.BeginsMail) {
      if (mail) MailRead(std::move(*mail));
      mail.emplace();
      mail->To = controlfile::Recipient::Of(line.Text);
      mail->Lines = {mail->To.Entry};
      continue;
    }
    mail->Lines.push_back(line.Text);
    if (platform::FileExists(line.Text)) {
      mail->Attachments.push_back(line.Text);
    } else {
      Log(": File not found " + line.Text);
      if (outcome_.FileNotFound(line.Text)) mail->Missing.push_back(line.Text);
    }
  }
  if (mail) MailRead(std::move(*mail));
  RetryDeferred(true);
}

void DistributionRun::MailRead(RunMail mail) {
  mail.Number = ++mailNumber_;
  Ledger.Read(mail);
  RetryDeferred(false);
  if (control_.Test && mail.Number > TestCount) return;
  if (const RunJournal::Entry* earlier = Ledger.PassedOver(mail)) {
    outcome_.PassedOver(mail, *earlier);
    return;
  }
  mail = Attempt(std::move(mail));
  copies_.Take();
  if (mail.Due != Clock::time_point{}) deferred_.push_back(std::move(mail));
}

RunMail DistributionRun::Attempt(RunMail mail) {
  mail.Due = {};
  std::string limit;
  if (!control_.CloseRequested && control_.StopReason.empty()) limit = retry_.LimitReached();
  if (!limit.empty()) control_.Stopped = RunStop::Limit;
  frontEnd_.MailStarting(mail.Number, mail.To.Entry);
  if (!limit.empty()) {
    outcome_.NotSent(mail, limit);
    return mail;
  }
  TPostMessage& message = KVSMTP1->PostMessage;
  KVSMTP1->ClearPost();
  message.ToAddress.Add(TestAddress.empty() ? mail.To.Entry : TestAddress);
  for (const auto& attachment : mail.Attachments)
    message.Attachments.Add(attachment);
  const RunCounts before = control_.Counts;
  // The mail in progress is the run's while it is tried; the handlers see it there.
  MailTry& attempt = control_.Current.emplace(std::move(mail));
  struct TryEnd {
    std::optional<MailTry>& current;
    ~TryEnd() { current.reset(); }
  } tryEnd{control_.Current};
  try {
    if (attempt.Mail.Attempts == 0) {
      attempt.Mail.Started = RunJournal::Now();
      Ledger.Record(MailState::Pending, attempt.Mail, {});
    }
    MailSenden();
  } catch (const EStreamError& error) {
    // The journal failed before the mail's end of data could go out (its
    // record comes first), or after the server took it: told as what it is.
    const bool accepted = control_.Counts.Sent > before.Sent;
    control_.Counts = before;
    outcome_.JournalFailed(attempt.Mail, accepted, error.Message());
    throw;
  }
  return std::move(attempt.Mail);
}

void DistributionRun::MailSenden() {
  MailTry& attempt = *control_.Current;
  RunMail& mail = attempt.Mail;
  const TRunState& run = files_.Run;
  compose::FillPost(KVSMTP1->PostMessage, run.SenderName, run.SenderAddress, run.MailSubject,
                    MailTextLines(), merge_.get(), mail.To, TestAddress);
  if (control_.Test) Log(": Test: the mail to " + mail.To.Address + " goes to " + TestAddress);
  // Left from the mail before, it would be told for a mail never composed.
  KVSMTP1->MessageID.clear();
  attempt.NewSend();
  // Once an end has been requested, the mails still to come are not sent;
  // each gets its failure line, and a later run sends them.
  const bool stoppedBefore = control_.CloseRequested;
  std::string failure;
  bool overdue = false;
  // The connection failed, broke or outlasted its wait: no word from the server.
  bool transport = false;
  try {
    if (stoppedBefore) {
      outcome_.NotSent(mail, "The run was stopped before this mail was sent");
      return;
    }
    // After a failure that every try would meet again, nothing more is sent.
    if (!control_.StopReason.empty()) {
      outcome_.NotSent(mail, "Not sent: " + control_.StopReason);
      return;
    }
    ++mail.Attempts;
    if (control_.Preview) {
      PreviewPost();
    } else {
      retry_.Tried();
      KVSMTP1->SendPost();
    }
  } catch (const ETimedOutError& error) {
    overdue = true;
    transport = true;
    failure = error.what();
  } catch (const ESubmissionError& error) {
    failure = error.Message();
    outcome_.SecurityFailed(failure, error.Repeats());
  } catch (const ETlsError& error) {
    transport = true;
    failure = error.Message();
    outcome_.SecurityFailed(failure, error.CertificateRejected());
  } catch (const std::exception& error) {
    transport = dynamic_cast<const ESockError*>(&error) != nullptr;
    failure = error.what();
    if (failure.empty()) failure = "Failed";
  }
  if (failure.empty()) {
    outcome_.Accepted(attempt);
    return;
  }
  if (attempt.ConnectDeclined && !control_.CloseRequested) {
    outcome_.NotSent(mail, OneLine(failure) + ": the connection was declined");
    return;
  }
  if (ConnectFailedForRun(attempt)) return;
  outcome_.Failed(attempt, failure, transport, overdue, stoppedBefore);
}

bool DistributionRun::ConnectFailedForRun(MailTry& attempt) {
  if (!control_.Unattended || attempt.ConnectCause.empty() || control_.CloseRequested ||
      !control_.StopReason.empty())
    return false;
  RunMail& mail = attempt.Mail;
  const std::string cause = OneLine(attempt.ConnectCause);
  const std::string rest = control_.Counts.Sent == 0 ? "nothing was sent" : "the rest was not sent";
  std::string reason;
  if (attempt.HostNotFound) {
    // Every mail would ask the same name server the same name.
    const std::string where = " (line 1 of " + std::string(controlfile::FileName) + ")";
    const std::string named = "host not found: " + KVSMTP1->Host;
    std::string text = cause;
    text.insert(text.rfind(named, 0) == 0 ? named.size() : text.size(), where);
    reason = text + "; " + rest;
  } else if (const std::optional<uint32_t> wait = retry_.ConnectAgain()) {
    // One wait for the whole run: every mail would meet the same server.
    const std::string text = "Connecting again in " + std::to_string(*wait) + " s (retry " +
                             std::to_string(retry_.ConnectRetries()) + " of " +
                             std::to_string(retry_.Retries) + " of the connection): " + cause;
    Log(": " + text);
    frontEnd_.Information(text);
    retry_.WaitUntil(Clock::now() + std::chrono::seconds(*wait),
                     [this] { return control_.CloseRequested; });
    // This try handed nothing to the server.
    --mail.Attempts;
    retry_.Untried();
    if (control_.CloseRequested) {
      outcome_.NotSent(mail, "The run was stopped before this mail was sent");
      return true;
    }
    if (const std::string limit = retry_.LimitReached(); !limit.empty()) {
      control_.Stopped = RunStop::Limit;
      outcome_.NotSent(mail, limit);
      return true;
    }
    MailSenden();
    return true;
  } else {
    reason = "no connection after " + std::to_string(retry_.Retries + 1) +
             (retry_.Retries == 0 ? " try" : " tries") + " (" + cause + "); " + rest;
  }
  control_.StopSending(reason);
  Log(": " + reason);
  frontEnd_.Error(reason);
  outcome_.NotSent(mail, "Not sent: " + reason);
  return true;
}

std::string DistributionRun::JournalLost(const std::string& fault) {
  // The log may be on the same full disk: what can be written of it is.
  files_.TryLog(": " + fault);
  const std::string reason = "Not sent: the journal could not be written (" + fault + ")";
  std::vector<RunMail> never;
  for (RunMail& mail : deferred_)
    never.push_back(std::move(mail));
  deferred_.clear();
  // The mails not read yet, from the control file's start: its reading
  // stopped somewhere in the mail that failed.
  int number = 0;
  for (const controlfile::MailLines& lines : controlfile::Read().Mails) {
    RunMail& mail = never.emplace_back();
    mail.Number = ++number;
    mail.To = lines.To;
  }
  std::erase_if(never, [this](const RunMail& mail) {
    return mail.Number <= mailNumber_ && mail.Due == Clock::time_point{};
  });
  for (const RunMail& mail : never)
    outcome_.NeverTried(mail, reason);
  const int notSent = control_.Counts.NotSent;
  const std::string text = fault + ": the journal could not be written, so the run stopped; " +
                           std::to_string(notSent) + (notSent == 1 ? " mail was" : " mails were") +
                           " not sent";
  files_.TryLog(": " + text);
  return text;
}

void DistributionRun::RetryDeferred(bool all) {
  while (!deferred_.empty()) {
    auto next = std::min_element(deferred_.begin(), deferred_.end(),
                                 [](const RunMail& a, const RunMail& b) { return a.Due < b.Due; });
    if (!all && next->Due > Clock::now()) return;
    // A stop, a refusal of the whole run or a limit ends the waits: the
    // mails are told at once instead of after them.
    retry_.WaitUntil(next->Due,
                     [this] { return control_.CloseRequested || !control_.StopReason.empty(); });
    RunMail mail = std::move(*next);
    deferred_.erase(next);
    mail = Attempt(std::move(mail));
    if (mail.Due != Clock::time_point{}) deferred_.push_back(std::move(mail));
  }
}

// --- The mail text and the fields ------------------------------------------------

void DistributionRun::LoadMailText() {
  mailText_.reset();
  textName_.clear();
  std::string path;
  mailText_ = Text().Read(path);
  if (!mailText_) return;
  textName_ = path;
  Log(": The text of every mail is " + path);
}

std::optional<mailfields::Table> DistributionRun::LoadFields() {
  const std::optional<std::string> found = Text().FieldsPath();
  if (!found) return std::nullopt;
  const std::string& path = *found;
  try {
    mailfields::Table table = mailfields::Read(path, path);
    Log(": The fields of every mail are in " + path);
    return table;
  } catch (const Exception& e) {
    Log(": " + e.Message());
    throw;
  }
}

std::vector<std::string> DistributionRun::PrepareMerge(mailingcheck::Report& report,
                                                       std::vector<std::string>& findings) {
  merge_.reset();
  Ledger.MailIdentity = nullptr;
  auto merge = std::make_unique<placeholders::Merge>(MailTextLines(), report.Subject, LoadFields(),
                                                     textName_, controlfile::FileName);
  if (!merge->Active()) return {};
  placeholders::Verdict verdict = merge->Check(report.Recipients);
  compose::MarkFieldProblems(report, verdict);
  findings.insert(findings.end(), verdict.Warnings.begin(), verdict.Warnings.end());
  if (verdict.Problems.empty()) {
    merge_ = std::move(merge);
    // A changed value is a changed mail; an unchanged one is the mail the journal knows.
    Ledger.MailIdentity = [this](const controlfile::Recipient& recipient) {
      return merge_->Identity(recipient);
    };
  }
  return std::move(verdict.Problems);
}

void DistributionRun::RefuseFields(const std::vector<std::string>& problems) {
  control_.Stopped = RunStop::FieldsWrong;
  const std::size_t count = problems.size();
  const std::string heading =
      "Nothing was sent: the placeholders or the fields would make mails go out wrong or "
      "incomplete (" +
      (count == 1 ? std::string("1 problem") : std::to_string(count) + " problems") + ")";
  for (const auto& problem : problems)
    Log(": Check: " + problem);
  Log(": " + heading);
  if (control_.Unattended) {
    frontEnd_.Information(heading + ":");
    for (const auto& problem : problems)
      frontEnd_.Information("  " + problem);
    return;
  }
  // One box, a screenful: the log has every one.
  constexpr std::size_t Shown = 20;
  std::string text = heading + ":";
  for (std::size_t i = 0; i < count && i < Shown; ++i)
    text += "\n  " + problems[i];
  if (count > Shown) text += "\n  ... and " + std::to_string(count - Shown) + " more (see the log)";
  frontEnd_.Status(heading);
  if (control_.MayAsk()) frontEnd_.Information(text);
}

bool DistributionRun::CheckMailing() {
  mailingcheck::Report report =
      mailingcheck::Check(controlfile::FileName, mailingcheck::TextPartBytes(MailTextLines()));
  std::vector<std::string> findings = report.Findings;
  const std::vector<std::string> problems = PrepareMerge(report, findings);
  for (const auto& finding : findings)
    Log(": Check: " + finding);
  Log(": Check: " + report.Summary());
  frontEnd_.Checked(findings, report.Summary());
  frontEnd_.MailingChecked(report);
  if (!problems.empty()) {
    RefuseFields(problems);
    return false;
  }
  // A preview sends nothing: it shows what is missing.
  return control_.Preview || Ledger.AgreeToMissing(report.Missing, control_.MayAsk());
}

// --- The preview ---------------------------------------------------------------

void DistributionRun::PreviewPost() {
  TKVSMTP& smtp = *KVSMTP1;
  smtp.ComposeMessage();
  const TPostMessage& m = smtp.PostMessage;
  const bool noRecipient =
      m.ToAddress.Empty() && m.ToCarbonCopy.Empty() && m.ToBlindCarbonCopy.Empty();
  if (m.FromAddress.empty() || noRecipient) {
    bool handled = false;
    if (smtp.OnHeaderIncomplete) smtp.OnHeaderIncomplete(handled, m.FromAddress.empty() ? 1 : 2);
    throw Exception("Incomplete Header");
  }

  const int number = control_.Current ? control_.Current->Mail.Number : mailNumber_;
  preview::WriteMail(PreviewFolder, number, smtp, [this] { return control_.CloseRequested; });
  Log(": Message-ID: " + smtp.MessageID);
  Log(": Preview written to " + preview::MailName(number) + ".eml");
  if (smtp.ClearParams) smtp.ClearPost();
}

// --- The close sequence -----------------------------------------------------

void DistributionRun::FormCloseQuery(bool& CanClose) {
  closing_ = true;
  struct CloseEnd {
    bool& closing;
    ~CloseEnd() { closing = false; }
  } closeEnd{closing_};

  if (files_.Run.HasConnected) files_.CloseStep([this] { DisconnectForClose(); });
  files_.Close();
  CanClose = true;
}

void DistributionRun::DisconnectForClose() {
  // A connection that the server or the network has already ended needs no
  // QUIT: its "Disconnected" line is in the log, and a QUIT could not be answered.
  if (!KVSMTP1->Connected()) return;
  // The close request must come to an end: a server that does not answer QUIT
  // in time is cut off.
  platform::IntervalTimer guard([this] { KVSMTP1->Cancel(); });
  guard.Start(QuitWaitMs);
  try {
    KVSMTP1->Disconnect();
  } catch (const EAbortError&) {
    // The wait for the answer was cut short or the connection was lost; the
    // socket is closed all the same.
  } catch (const EInOutError& error) {
    // The connection is closed; only its "Disconnected" line could not be
    // written (a full disk). That is told, and the close goes on to its end
    // (unattended, the step's own report does both).
    if (control_.Unattended) throw;
    frontEnd_.Information(RunFiles::IoErrorLine(error.ErrorCode, "writing to Output File"));
  }
}
