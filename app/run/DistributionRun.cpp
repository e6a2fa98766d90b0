#include "app/run/DistributionRun.h"

#include "app/compose/BodyText.h"
#include "app/mailing/ControlFile.h"
#include "app/compose/MailPreview.h"
#include "app/mailing/MailingCheck.h"
#include "app/frontend/VisibleText.h"
#include "platform/EventLoop.h"
#include "platform/Exceptions.h"
#include "platform/SysUtils.h"
#include "platform/Timers.h"
#include "transport/Lcore.h"
#include "transport/TlsChannel.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <utility>

#ifndef FARNPOST_MAKER_URL
#define FARNPOST_MAKER_URL "https://farnpost.example.org"
#endif
#ifndef FARNPOST_SERIAL
#define FARNPOST_SERIAL "FP-0000-LINUX"
#endif

namespace {

constexpr const char* ControlFileName = "Farnpost.IN";
constexpr const char* LogFileName = "Farnpost.OUT";
// How long the close sequence lets the server take to answer QUIT.
constexpr uint32_t QuitWaitMs = 1000;
// Far beyond any host, address, subject or path, yet a file without line
// breaks cannot fill the memory.
constexpr std::size_t MaxControlLine = 1 << 20;

std::string IoErrorLine(int code, const char* what) {
  return "Input/Output Error " + std::to_string(code) + " " + what;
}

// The four lines of every mail when the user has written no text of their own.
const std::vector<std::string>& FixedText() {
  static const std::vector<std::string> lines = {
      std::string("This Mail is generated automatically by Farnpost Vers. 1.1 Serial Number ") +
          FARNPOST_SERIAL,
      std::string("Free download of this mail utility is available at ") + FARNPOST_MAKER_URL,
      std::string(80, '-'),
      // The composition doubles a leading full stop; the receiver sees one.
      "."};
  return lines;
}

// Fills a message as the mailing has it for the recipient: its text and
// subject filled from the fields where the mailing has them (the composer
// gets text, never a template), and the subject of a test send naming the
// recipient. The recipient and the files are the caller's.
void FillPost(TPostMessage& message, const std::string& name, const std::string& address,
              const std::string& subject, const std::vector<std::string>& text,
              const placeholders::Merge* merge, const std::string& recipient,
              const std::string& testAddress) {
  message.FromAddress = address;
  message.FromName = name;
  message.Subject = subject;
  message.SubjectQuotesEncodedWords = false;
  message.Body.Clear();
  if (merge) {
    placeholders::Filled filled = merge->For(recipient);
    message.Subject = std::move(filled.Subject);
    message.SubjectQuotesEncodedWords = filled.SubjectHoldsEncodedWordText;
    for (const auto& line : filled.Lines)
      message.Body.Add(line);
  } else {
    for (const auto& line : text)
      message.Body.Add(line);
  }
  if (!testAddress.empty())
    message.Subject = "[Test for " + TKVSMTP::ExtractAddress(recipient) + "] " + message.Subject;
}

// Each mail's own problems of the fields, beside the findings of its lines.
void MarkFieldProblems(mailingcheck::Report& report, const placeholders::Verdict& verdict) {
  for (mailingcheck::CheckedMail& mail : report.Each) {
    const auto found = verdict.OfRecipient.find(mail.Line);
    if (found == verdict.OfRecipient.end()) continue;
    mail.Findings.insert(mail.Findings.end(), found->second.begin(), found->second.end());
    mail.FieldProblems += static_cast<int>(found->second.size());
  }
}

// A text from outside (a server's reply, a system's message) as one line of
// the log or the terminal: no line end, and every control character inside
// made visible, for the window's status and the report as well.
std::string OneLine(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.pop_back();
  return VisibleText(text);
}

} // namespace

DistributionRun::DistributionRun(RunFrontEnd& frontEnd)
    : Ledger(frontEnd, [this](const std::string& text) { Log(text); }), frontEnd_(frontEnd) {
  CreateComponent();
}

DistributionRun::~DistributionRun() = default;

void DistributionRun::CreateComponent() {
  KVSMTP1 = std::make_unique<TKVSMTP>(nullptr);
  TKVSMTP& smtp = *KVSMTP1;
  ApplySettings(smtp);

  smtp.OnDisconnect = [this](TObject* s) { KVSMTP1Disconnect(s); };
  smtp.OnConnect = [this](TObject* s) { KVSMTP1Connect(s); };
  smtp.OnInvalidHost = [this](bool& h) { KVSMTP1InvalidHost(h); };
  smtp.OnHostResolved = [this](TComponent* s) { KVSMTP1HostResolved(s); };
  smtp.OnStatus = [this](TComponent* s, const std::string& t) { KVSMTP1Status(s, t); };
  smtp.OnConnectionFailed = [this](TObject* s) { KVSMTP1ConnectionFailed(s); };
  smtp.OnPacketSent = [this](TObject* s) { KVSMTP1PacketSent(s); };
  smtp.OnConnectionRequired = [this](bool& h) { KVSMTP1ConnectionRequired(h); };
  smtp.OnRecipientNotFound = [this](const std::string& r) { KVSMTP1RecipientNotFound(r); };
  smtp.OnHeaderIncomplete = [this](bool& h, int32_t t) { KVSMTP1HeaderIncomplete(h, t); };
  smtp.OnSendStart = [this](TObject* s) { KVSMTP1SendStart(s); };
  smtp.OnSuccess = [this](TObject* s) { KVSMTP1Success(s); };
  smtp.OnFailure = [this](TObject* s) { KVSMTP1Failure(s); };
  smtp.OnEncodeStart = [this](const std::string& f) { KVSMTP1EncodeStart(f); };
  smtp.OnEncodeEnd = [this](const std::string& f) { KVSMTP1EncodeEnd(f); };
  smtp.OnAttachmentNotFound = [this](const std::string& f) { KVSMTP1AttachmentNotFound(f); };
  smtp.OnAuthenticationFailed = [this](bool& h) { KVSMTP1AuthenticationFailed(h); };
  smtp.OnSecured = [this](TComponent* s, const std::string& t) { KVSMTP1Secured(s, t); };
  smtp.OnLoggedIn = [this](TComponent* s, const std::string& u) { KVSMTP1LoggedIn(s, u); };
  smtp.OnSecretRequired = [this] { return SecretForLogin(); };
  // The journal must show the mail as possibly taken before the server can
  // take it. Its record is written early and synced while the mail's
  // commands are on their way; the end of data waits for the sync.
  smtp.OnBeforeEndOfData = [this](TObject*) {
    if (!current_) return;
    // A mail cut off now may have arrived: its Message-ID is what finds it.
    current_->MessageId = KVSMTP1->MessageID;
    Ledger.Record(MailState::Sending, *current_, {});
  };
  smtp.EndOfDataMayGo = [this] {
    if (current_ && !Ledger.OnDisk()) return false;
    endOfDataSent_ = true;
    return true;
  };
}

void DistributionRun::ApplySettings(TKVSMTP& smtp) {
  smtp.Port = 25;
  smtp.ReportLevel = 0;
  smtp.PostMessage.LocalProgram = FARNPOST_MAKER_URL;
  smtp.EncodeType = uuMime;
  smtp.ClearParams = true;
  smtp.SubType = mtPlain;
}

// Every line of the log passes here: what it quotes from outside can hold
// any byte.
void DistributionRun::Log(const std::string& text) {
  run_.LogFile.WriteLn(platform::TimeText() + VisibleText(text));
}

void DistributionRun::RequestClose() {
  closeRequested_ = true;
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
    bool& inProgress;
    std::optional<platform::Secret>& typedPassword;
    std::unique_ptr<SentCopy>& copies;
    ~RunEnd() {
      inProgress = false;
      // Whatever is outstanding is broken off; the worker ends within a second.
      copies.reset();
      // A typed password serves one run.
      typedPassword.reset();
    }
  } runEnd{runInProgress_, typedPassword_, copies_};

  // One Farnpost at a time owns the folder's mailing (its journal, its log
  // and the report), from its first run until its close; a run kept out
  // changes no file.
  if (const int code = folder_.TryLock(); code == platform::FileLocked) {
    frontEnd_.Information(std::string(LogFileName) +
                          " is in use by another Farnpost run in this folder. Nothing was sent.");
    return;
  }
  // The log of an earlier run stays open; a further run continues it, and
  // so does a new window or program: an earlier run's log is never emptied.
  // Renamed, moved or deleted since (archived, rotated), it is left as it is
  // and this run writes to a log of the usual name again.
  if (run_.LogFile.IsOpen() && !run_.LogFile.NameLeadsHere()) run_.LogFile.TryClose();
  if (!run_.LogFile.IsOpen()) {
    run_.LogFile.Assign(LogFileName);
    const int code = run_.LogFile.TryAppend();
    if (code == platform::SymbolicLink) {
      // Written through, a link placed by someone who may write the folder
      // would empty a file of the link's choosing.
      frontEnd_.Information(std::string(LogFileName) +
                            " is a symbolic link; the log is never written through one. "
                            "Nothing was sent.");
      return;
    }
    if (code != 0) frontEnd_.Information(IoErrorLine(code, "creating Output File"));
  }
  run_.LogFile.WriteLn("***** Log file generated " + platform::DateText() + " by Farnpost *****");
  mailNumber_ = 0;
  counts_ = {};
  stopped_ = RunStop::None;
  tries_ = 0;
  connectRetries_ = 0;
  runStart_ = Clock::now();
  if (!PreviewFolder.empty())
    Log(": Preview: nothing is sent; the mails are written to " + PreviewFolder);
  if (!TestAddress.empty())
    Log(": Test: the first " + std::to_string(TestCount) +
        (TestCount == 1 ? " mail goes" : " mails go") + " to " + TestAddress +
        " instead of the recipients; the journal keeps nothing of it");

  run_.ControlFile.Assign(ControlFileName);
  if (const int code = run_.ControlFile.TryReset(); code != 0) {
    frontEnd_.Information(IoErrorLine(code, "opening Input File"));
    Log(": " + IoErrorLine(code, "opening Input File"));
    // Where it was looked for: the folder the program runs in may not be
    // the one the user meant.
    Log(": Control file tried: " + ControlFilePath());
    return;
  }
  run_.ControlFile.SetLineLimit(MaxControlLine);
  try {
    run_.ControlFile.CheckLineLengths(); // before the first mail goes out
    LoadMailText();
  } catch (const Exception& e) {
    Log(": " + e.Message());
    throw;
  }
  if (!CheckMailing()) {
    if (stopped_ == RunStop::None) stopped_ = RunStop::MissingFiles;
    return;
  }
  ReadSettings();
  Ledger.SentCopies = false;
  if (PreviewFolder.empty()) PrepareAccounts();
  // A test send is no send of the mailing: it keeps no journal, as a preview.
  if (!Ledger.Begin(settingsDigest_, ControlFileName, MaxControlLine,
                    !PreviewFolder.empty() || !TestAddress.empty(), MayAsk())) {
    if (Ledger.SentBefore()) stopped_ = RunStop::SentBefore;
    return;
  }
  if (PreviewFolder.empty()) StartCopies();
  try {
    ReadRecipients();
    FinishCopies();
  } catch (const EStreamError& e) {
    // The journal could not be written: what it would miss must not be sent.
    throw EStreamError(JournalLost(e.Message()));
  }
  if (stopped_ == RunStop::None && closeRequested_) stopped_ = RunStop::Closed;
  Ledger.End(stopped_);
  // The last mail's own status would stand for the whole run.
  const std::string summary = Summary();
  frontEnd_.Status(summary);
  Log(": " + summary);
}

std::string DistributionRun::Summary() const {
  const auto count = [](int n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
  };
  const char* heading = stopped_ == RunStop::Limit ? "Run stopped at its limit: "
                        : closeRequested_          ? "Run stopped: "
                                                   : "Run finished: ";
  std::string summary = heading + std::to_string(counts_.Sent) +
                        (PreviewFolder.empty() ? " sent, " : " written, ") +
                        std::to_string(counts_.Failed) + " failed, " +
                        (counts_.SentWithoutFile > 0
                             ? std::to_string(counts_.SentWithoutFile) + " sent without a file, "
                             : std::string()) +
                        count(counts_.FilesNotFound, "file not found", "files not found");
  if (counts_.NotSent > 0) summary += ", " + std::to_string(counts_.NotSent) + " not sent";
  if (counts_.AcceptedBefore > 0)
    summary += ", " + std::to_string(counts_.AcceptedBefore) + " accepted before";
  if (counts_.Unknown > 0) summary += ", " + std::to_string(counts_.Unknown) + " unknown";
  if (counts_.NotSent > 0 && PreviewFolder.empty() && !WayOn.empty()) summary += "; " + WayOn;
  // The mails were sent; only their copies are missing.
  if (counts_.CopiesFailed > 0)
    summary += "; warning: " + std::to_string(counts_.CopiesFailed) +
               (counts_.CopiesFailed == 1 ? " copy" : " copies") +
               " in the Sent folder failed (see the log)";
  return summary;
}

std::string DistributionRun::ControlFilePath() {
  std::error_code error;
  const std::filesystem::path folder = std::filesystem::current_path(error);
  if (error) return ControlFileName;
  return (folder / ControlFileName).string();
}

bool DistributionRun::FileNotFound(const std::string& name) {
  // A blank line in the control file is no file anyone meant to attach; its
  // "File not found" line stays in the log all the same.
  if (name.find_first_not_of(" \t") == std::string::npos) return false;
  ++counts_.FilesNotFound;
  frontEnd_.FileNotFound(name);
  return true;
}

void DistributionRun::ReadSettings() {
  platform::TextFile& control = run_.ControlFile;
  run_.ControlLine = controllines::WithoutByteOrderMark(control.ReadLn());
  settingLines_ = {run_.ControlLine};
  KVSMTP1->Host = controllines::TrimBlanks(run_.ControlLine);
  run_.ControlLine = control.ReadLn();
  settingLines_.push_back(run_.ControlLine);
  try {
    KVSMTP1->Port = controllines::PortNumber(run_.ControlLine);
  } catch (const controllines::EInvalidPort& e) {
    Log(": " + e.Message());
    throw;
  }
  run_.ControlLine = control.ReadLn();
  KVSMTP1->UserID = run_.ControlLine;
  run_.SenderName = control.ReadLn();
  const std::string senderLine = control.ReadLn();
  run_.SenderAddress = controllines::TrimBlanks(senderLine);
  run_.MailSubject = control.ReadLn();
  settingLines_.insert(settingLines_.end(),
                       {KVSMTP1->UserID, run_.SenderName, senderLine, run_.MailSubject});
  // The mail's text belongs to what the mails are: a new text is a new mailing.
  std::vector<std::string> defining = settingLines_;
  const std::vector<std::string>& text = mailText_ ? *mailText_ : FixedText();
  defining.insert(defining.end(), text.begin(), text.end());
  settingsDigest_ = RunJournal::SettingsDigest(defining);
}

void DistributionRun::ReadRecipients() {
  platform::TextFile& control = run_.ControlFile;
  deferred_.clear();
  RunMail mail;
  mail.Recipient = controllines::TrimBlanks(control.ReadLn());
  mail.Lines = {mail.Recipient};
  while (!control.Eof()) {
    run_.ControlLine = control.ReadLn();
    if (run_.ControlLine.find('@') != std::string::npos) {
      MailRead(std::exchange(mail, {}));
      mail.Recipient = controllines::TrimBlanks(run_.ControlLine);
      mail.Lines = {mail.Recipient};
      continue;
    }
    mail.Lines.push_back(run_.ControlLine);
    if (platform::FileExists(run_.ControlLine)) {
      mail.Attachments.push_back(run_.ControlLine);
    } else {
      Log(": File not found " + run_.ControlLine);
      if (FileNotFound(run_.ControlLine)) mail.Missing.push_back(run_.ControlLine);
    }
  }
  MailRead(std::move(mail));
  RetryDeferred(true);
}

void DistributionRun::MailRead(RunMail mail) {
  mail.Number = ++mailNumber_;
  Ledger.Read(mail);
  RetryDeferred(false);
  if (!TestAddress.empty() && mail.Number > TestCount) return;
  if (Ledger.PassedOver(mail, counts_)) return;
  Attempt(mail);
  TakeCopies();
  if (mail.Due != Clock::time_point{}) deferred_.push_back(std::move(mail));
}

void DistributionRun::Attempt(RunMail& mail) {
  mail.Due = {};
  std::string limit;
  if (!closeRequested_ && stopReason_.empty()) limit = LimitReached();
  if (!limit.empty()) stopped_ = RunStop::Limit;
  frontEnd_.MailStarting(mail.Number, mail.Recipient);
  if (!limit.empty()) {
    NotSent(mail, limit);
    return;
  }
  TPostMessage& message = KVSMTP1->PostMessage;
  KVSMTP1->ClearPost();
  attachmentMissed_ = false;
  message.ToAddress.Add(TestAddress.empty() ? mail.Recipient : TestAddress);
  for (const auto& attachment : mail.Attachments)
    message.Attachments.Add(attachment);
  const RunCounts before = counts_;
  try {
    if (mail.Attempts == 0) {
      mail.Started = RunJournal::Now();
      Ledger.Record(MailState::Pending, mail, {});
    }
    current_ = &mail;
    struct Current {
      RunMail*& mail;
      ~Current() { mail = nullptr; }
    } current{current_};
    MailSenden();
  } catch (const EStreamError& error) {
    // The journal failed before the mail's end of data could go out (its
    // record comes first), or after the server took it: told as what it is.
    const bool accepted = counts_.Sent > before.Sent;
    counts_ = before;
    if (accepted) {
      ++counts_.Sent;
      frontEnd_.MailEnded(mail.Number, mail.Recipient, true, {});
    } else {
      ++counts_.NotSent;
      const std::string reason =
          "Not sent: the journal could not be written (" + error.Message() + ")";
      Ledger.Report(mail, "not-sent", 0, reason);
      frontEnd_.MailNotSent(mail.Number, mail.Recipient, reason);
    }
    throw;
  }
}

void DistributionRun::MailSenden() {
  RunMail& mail = *current_;
  FillPost(KVSMTP1->PostMessage, run_.SenderName, run_.SenderAddress, run_.MailSubject,
           mailText_ ? *mailText_ : FixedText(), merge_.get(), mail.Recipient, TestAddress);
  if (!TestAddress.empty())
    Log(": Test: the mail to " + TKVSMTP::ExtractAddress(mail.Recipient) + " goes to " +
        TestAddress);
  // Left from the mail before, it would be told for a mail never composed.
  KVSMTP1->MessageID.clear();
  const int number = mail.Number;
  const std::string& recipient = mail.Recipient;
  connectCause_.clear();
  connectDeclined_ = false;
  hostNotFound_ = false;
  encoding_ = false;
  endOfDataSent_ = false;
  // Once an end has been requested, the mails still to come are not sent;
  // each gets its failure line, and a later run sends them.
  const bool stoppedBefore = closeRequested_;
  std::string failure;
  bool overdue = false;
  // The connection failed, broke or outlasted its wait: no word from the server.
  bool transport = false;
  try {
    if (stoppedBefore) {
      NotSent(mail, "The run was stopped before this mail was sent");
      return;
    }
    // After a failure that every try would meet again, nothing more is sent.
    if (!stopReason_.empty()) {
      NotSent(mail, "Not sent: " + stopReason_);
      return;
    }
    ++mail.Attempts;
    if (PreviewFolder.empty()) {
      ++tries_;
      KVSMTP1->SendPost();
    } else {
      PreviewPost();
    }
  } catch (const ETimedOutError& error) {
    overdue = true;
    transport = true;
    failure = error.what();
  } catch (const ESubmissionError& error) {
    failure = error.Message();
    SecurityFailed(failure, error.Repeats());
  } catch (const ETlsError& error) {
    transport = true;
    failure = error.Message();
    SecurityFailed(failure, error.CertificateRejected());
  } catch (const std::exception& error) {
    transport = dynamic_cast<const ESockError*>(&error) != nullptr;
    failure = error.what();
    if (failure.empty()) failure = "Failed";
  }
  if (failure.empty()) {
    Accepted(mail);
    return;
  }
  if (connectDeclined_ && !closeRequested_) {
    NotSent(mail, OneLine(failure) + ": the connection was declined");
    return;
  }
  if (ConnectFailedForRun(mail)) return;
  SenderRefused(failure);
  const bool temporary = Temporary(transport, failure);
  const std::string reason = FailureReason(failure, stoppedBefore);
  // The end of data went out and no answer came back (the connection ended,
  // the wait outlasted its limit, the run was stopped): the server may have
  // taken the mail. Sent again, it could arrive twice; the journal keeps it
  // "sending", and only a resume that is told to sends it again.
  const bool unknown = endOfDataSent_ && KVSMTP1->RefusedAt() != TKVSMTP::TStep::EndOfData;
  // A stop is no failure: a mail it cut off before its end of data never
  // reached the server, and a later run sends it.
  const bool stopped = closeRequested_ && !unknown;
  const bool worthAnother = temporary && mail.Attempts <= Retries;
  const bool retry = worthAnother && !unknown;
  if (unknown)
    ++counts_.Unknown;
  else if (stopped)
    ++counts_.NotSent;
  else if (!retry)
    ++counts_.Failed;
  mail.MessageId = KVSMTP1->MessageID;
  // Whatever the late server says next must not meet the next mail.
  const auto dropLateAnswer = [this, overdue] {
    if (overdue && KVSMTP1->Connected()) KVSMTP1->DropConnection();
  };
  uint32_t wait = 0;
  try {
    TellMessageId(number);
    Log(": ---Failure Sending Mail to " + recipient + "!---");
    Log(": Reason: " + reason);
    const int code = KVSMTP1->RefusalCode();
    if (retry) {
      wait = RetryWaits.empty()
                 ? 0
                 : RetryWaits[std::min<std::size_t>(mail.Attempts - 1, RetryWaits.size() - 1)];
      Log(": Retry " + std::to_string(mail.Attempts) + " of " + std::to_string(Retries) +
          " of the mail to " + recipient + " in " + std::to_string(wait) + " s");
      Ledger.Record(MailState::Deferred, mail, reason);
    } else if (stopped) {
      Ledger.Record(MailState::NotSent, mail, reason);
      Ledger.Report(mail, "not-sent", 0, reason);
    } else if (unknown) {
      const std::string text = "no answer to its end of data: " + reason;
      if (worthAnother) Log(": Not tried again: the server may have taken the mail");
      Ledger.Record(MailState::Sending, mail, text);
      Ledger.Report(mail, "unknown", 0, text);
    } else {
      Ledger.Record(MailState::Failed, mail, reason);
      Ledger.Report(mail, "failed", code != 0 ? code : Mailing::LeadingCode(failure), reason);
    }
  } catch (...) {
    dropLateAnswer();
    throw;
  }
  dropLateAnswer();
  if (retry) {
    mail.Due = Clock::now() + std::chrono::seconds(wait);
    frontEnd_.MailDeferred(number, recipient, reason, mail.Attempts, Retries, wait);
    return;
  }
  if (unknown)
    frontEnd_.MailUnknown(number, recipient, "no answer to its end of data: " + reason);
  else if (stopped)
    frontEnd_.MailNotSent(number, recipient, reason);
  else
    frontEnd_.MailEnded(number, recipient, false, reason);
}

void DistributionRun::Accepted(RunMail& mail) {
  ++counts_.Sent;
  if (PreviewFolder.empty() && (!mail.Missing.empty() || attachmentMissed_))
    ++counts_.SentWithoutFile;
  mail.MessageId = KVSMTP1->MessageID;
  if (PreviewFolder.empty()) {
    const std::string reply = OneLine(KVSMTP1->AcceptReply());
    Ledger.Record(MailState::Accepted, mail, reply);
    Ledger.Report(mail, TestAddress.empty() ? "accepted" : "test-accepted",
                  Mailing::LeadingCode(reply), reply);
    // A test send is no mail of the mailing: the Sent folder keeps the real ones.
    if (TestAddress.empty()) CopyAccepted(mail);
  } else {
    Ledger.Report(mail, "previewed", 0, {});
  }
  frontEnd_.MailIdentified(mail.Number, KVSMTP1->MessageID);
  frontEnd_.MailEnded(mail.Number, mail.Recipient, true, {});
}

void DistributionRun::SenderRefused(const std::string& failure) {
  // Every further mail would meet the same want of a login.
  if (const std::string wanted = LoginWanted(); !wanted.empty()) {
    if (stopReason_.empty()) SecurityFailed(wanted, true);
    return;
  }
  // Every further mail would meet the same refusal of the sender.
  if (!StopOnRefusedSender || KVSMTP1->RefusedAt() != TKVSMTP::TStep::Mail) return;
  const int code = KVSMTP1->RefusalCode();
  if (code < 500 || code > 599 || !stopReason_.empty()) return;
  stopReason_ = "the server refused the sender " + run_.SenderAddress + ": " + OneLine(failure);
  stopped_ = RunStop::Refused;
}

bool DistributionRun::ConnectFailedForRun(RunMail& mail) {
  if (!unattended_ || connectCause_.empty() || closeRequested_ || !stopReason_.empty())
    return false;
  const std::string cause = OneLine(connectCause_);
  const std::string rest = counts_.Sent == 0 ? "nothing was sent" : "the rest was not sent";
  if (hostNotFound_) {
    // Every mail would ask the same name server the same name.
    const std::string where = " (line 1 of " + std::string(ControlFileName) + ")";
    const std::string named = "host not found: " + KVSMTP1->Host;
    std::string text = cause;
    text.insert(text.rfind(named, 0) == 0 ? named.size() : text.size(), where);
    stopReason_ = text + "; " + rest;
  } else if (connectRetries_ < Retries) {
    // One wait for the whole run: every mail would meet the same server.
    ++connectRetries_;
    const uint32_t wait =
        RetryWaits.empty()
            ? 0
            : RetryWaits[std::min<std::size_t>(connectRetries_ - 1, RetryWaits.size() - 1)];
    const std::string text = "Connecting again in " + std::to_string(wait) + " s (retry " +
                             std::to_string(connectRetries_) + " of " + std::to_string(Retries) +
                             " of the connection): " + cause;
    Log(": " + text);
    frontEnd_.Information(text);
    const auto due = Clock::now() + std::chrono::seconds(wait);
    const auto deadline =
        MaxSeconds > 0 ? runStart_ + std::chrono::seconds(MaxSeconds) : Clock::time_point::max();
    while (Clock::now() < due && Clock::now() < deadline && !closeRequested_)
      platform::WaitTurn();
    // This try handed nothing to the server.
    --mail.Attempts;
    --tries_;
    if (closeRequested_) {
      NotSent(mail, "The run was stopped before this mail was sent");
      return true;
    }
    if (const std::string limit = LimitReached(); !limit.empty()) {
      stopped_ = RunStop::Limit;
      NotSent(mail, limit);
      return true;
    }
    MailSenden();
    return true;
  } else {
    stopReason_ = "no connection after " + std::to_string(Retries + 1) +
                  (Retries == 0 ? " try" : " tries") + " (" + cause + "); " + rest;
  }
  stopped_ = RunStop::Refused;
  Log(": " + stopReason_);
  frontEnd_.Error(stopReason_);
  NotSent(mail, "Not sent: " + stopReason_);
  return true;
}

std::string DistributionRun::JournalLost(const std::string& fault) {
  // The log may be on the same full disk: what can be written of it is.
  const auto log = [this](const std::string& text) {
    run_.LogFile.TryWriteLn(platform::TimeText() + VisibleText(text));
  };
  log(": " + fault);
  const std::string reason = "Not sent: the journal could not be written (" + fault + ")";
  std::vector<RunMail> never;
  for (RunMail& mail : deferred_)
    never.push_back(std::move(mail));
  deferred_.clear();
  // The mails not read yet, from the control file's start: its reading
  // stopped somewhere in the mail that failed.
  platform::TextFile control;
  control.Assign(ControlFileName);
  if (control.TryReset() == 0) {
    int number = 0;
    const auto add = [&never, &number](const std::string& line) {
      RunMail mail;
      mail.Number = ++number;
      mail.Recipient = controllines::TrimBlanks(line);
      never.push_back(std::move(mail));
    };
    try {
      for (int line = 1; line <= 7; ++line) {
        const std::string text = control.ReadLn();
        if (line == 7) add(text);
      }
      while (!control.Eof())
        if (const std::string text = control.ReadLn(); text.find('@') != std::string::npos)
          add(text);
    } catch (const std::exception&) {
      // The mails read so far are told.
    }
    control.TryClose();
  }
  std::erase_if(never, [this](const RunMail& mail) {
    return mail.Number <= mailNumber_ && mail.Due == Clock::time_point{};
  });
  for (RunMail& mail : never) {
    ++counts_.NotSent;
    log(": ---Failure Sending Mail to " + mail.Recipient + "!---");
    log(": Reason: " + reason);
    Ledger.Report(mail, "not-sent", 0, reason);
    frontEnd_.MailStarting(mail.Number, mail.Recipient);
    frontEnd_.MailNotSent(mail.Number, mail.Recipient, reason);
  }
  const std::string text = fault + ": the journal could not be written, so the run stopped; " +
                           std::to_string(counts_.NotSent) +
                           (counts_.NotSent == 1 ? " mail was" : " mails were") + " not sent";
  log(": " + text);
  return text;
}

void DistributionRun::NotSent(RunMail& mail, const std::string& reason) {
  ++counts_.NotSent;
  Log(": ---Failure Sending Mail to " + mail.Recipient + "!---");
  Log(": Reason: " + reason);
  Ledger.Record(MailState::NotSent, mail, reason);
  Ledger.Report(mail, "not-sent", 0, reason);
  frontEnd_.MailNotSent(mail.Number, mail.Recipient, reason);
}

bool DistributionRun::Temporary(bool transport, const std::string& failure) const {
  // A run stopped as a whole tries nothing again.
  if (closeRequested_ || !stopReason_.empty()) return false;
  // The server said why: 4xx is for now (RFC 5321 4.2.1), anything else final.
  int code = KVSMTP1->RefusalCode();
  if (code == 0) code = Mailing::LeadingCode(failure);
  if (code != 0) return code >= 400 && code <= 499;
  // No word from the server: another try may well find it well again.
  return transport || !connectCause_.empty();
}

std::string DistributionRun::LimitReached() const {
  if (MaxMails > 0 && tries_ >= MaxMails)
    return "Not sent: this run's limit of " + std::to_string(MaxMails) +
           (MaxMails == 1 ? " mail" : " mails") + " was reached; a resumed run sends it";
  if (MaxSeconds > 0 && Clock::now() - runStart_ >= std::chrono::seconds(MaxSeconds))
    return "Not sent: this run's time limit of " + std::to_string(MaxSeconds) +
           (MaxSeconds == 1 ? " second" : " seconds") + " was reached; a resumed run sends it";
  return {};
}

void DistributionRun::RetryDeferred(bool all) {
  while (!deferred_.empty()) {
    auto next = std::min_element(deferred_.begin(), deferred_.end(),
                                 [](const RunMail& a, const RunMail& b) { return a.Due < b.Due; });
    if (!all && next->Due > Clock::now()) return;
    // A stop, a refusal of the whole run or a limit ends the waits: the
    // mails are told at once instead of after them.
    const auto deadline =
        MaxSeconds > 0 ? runStart_ + std::chrono::seconds(MaxSeconds) : Clock::time_point::max();
    while (Clock::now() < next->Due && Clock::now() < deadline && !closeRequested_ &&
           stopReason_.empty())
      platform::WaitTurn();
    RunMail mail = std::move(*next);
    deferred_.erase(next);
    Attempt(mail);
    if (mail.Due != Clock::time_point{}) deferred_.push_back(std::move(mail));
  }
}

std::string DistributionRun::FailureReason(const std::string& failure, bool stoppedBefore) const {
  if (stoppedBefore) return failure;
  // A stop during the mail is what failed it, whatever the wait it broke off says.
  if (closeRequested_) {
    if (encoding_) return "The run was stopped while this mail was being encoded";
    if (!PreviewFolder.empty()) return "The run was stopped while this mail was being written";
    return "The run was stopped while this mail was being sent";
  }
  if (const std::string wanted = LoginWanted(); !wanted.empty()) return wanted;
  return OneLine(connectCause_.empty() ? failure : connectCause_);
}

void DistributionRun::TellMessageId(int number) {
  const std::string& id = KVSMTP1->MessageID;
  if (id.empty()) return;
  Log(": Message-ID: " + id);
  frontEnd_.MailIdentified(number, id);
}

std::optional<std::vector<std::string>> DistributionRun::ReadMailText(std::string& path) const {
  path = BodyFile;
  if (path.empty()) {
    // Farnpost.TXT is looked for; a name that is there but leads nowhere
    // (a broken link) was meant as the text, and is reported.
    std::error_code error;
    if (!std::filesystem::exists(std::filesystem::symlink_status(bodytext::FileName, error)))
      return std::nullopt;
    path = bodytext::FileName;
  }
  return bodytext::ReadLines(path);
}

void DistributionRun::LoadMailText() {
  mailText_.reset();
  textName_.clear();
  std::string path;
  mailText_ = ReadMailText(path);
  if (!mailText_) return;
  textName_ = path;
  Log(": The text of every mail is " + path);
}

mailingcheck::Report DistributionRun::CheckControlFile() const {
  std::string path;
  std::optional<std::vector<std::string>> text;
  try {
    text = ReadMailText(path);
  } catch (const std::exception&) {
    // The run reports the text it cannot read; the sizes go without it.
  }
  mailingcheck::Report report =
      mailingcheck::Check(ControlFileName, mailingcheck::TextPartBytes(text ? *text : FixedText()));
  // What the run would refuse for the fields, marked on the mails it concerns.
  if (report.SettingLines.size() == 6) {
    try {
      const std::vector<std::string>& lines = text ? *text : FixedText();
      std::optional<mailfields::Table> fields;
      if (const auto fieldsPath = FieldsPath()) fields = mailfields::Read(*fieldsPath, *fieldsPath);
      const placeholders::Merge merge(lines, report.Subject, std::move(fields),
                                      path.empty() ? std::string(bodytext::FileName) : path,
                                      ControlFileName);
      const placeholders::Verdict verdict = merge.Check(report.Recipients);
      MarkFieldProblems(report, verdict);
      for (mailingcheck::CheckedMail& mail : report.Each)
        if (!mail.Lines.empty()) mail.Identity = merge.Identity(mail.Lines.front());
      report.Findings.insert(report.Findings.end(), verdict.Problems.begin(),
                             verdict.Problems.end());
      report.Findings.insert(report.Findings.end(), verdict.Warnings.begin(),
                             verdict.Warnings.end());
    } catch (const std::exception& error) {
      report.Findings.emplace_back(error.what());
    }
  }
  return report;
}

std::string DistributionRun::MailingDigest(const std::vector<std::string>& settingLines) const {
  if (settingLines.size() != 6) return {};
  std::vector<std::string> defining = settingLines;
  try {
    std::string path;
    const auto text = ReadMailText(path);
    const std::vector<std::string>& lines = text ? *text : FixedText();
    defining.insert(defining.end(), lines.begin(), lines.end());
  } catch (const std::exception&) {
    return {};
  }
  return RunJournal::SettingsDigest(defining);
}

std::string DistributionRun::ComposedMail(const mailingcheck::Report& mailing, int number) const {
  if (mailing.SettingLines.size() != 6 || number < 1 ||
      number > static_cast<int>(mailing.Each.size()))
    throw Exception("The control file names no mail " + std::to_string(number));
  const mailingcheck::CheckedMail& mail = mailing.Each[static_cast<std::size_t>(number - 1)];
  const std::vector<std::string>& settings = mailing.SettingLines;
  std::string path;
  const auto text = ReadMailText(path);
  TKVSMTP smtp(nullptr);
  ApplySettings(smtp);
  smtp.UserID = settings[2];
  const std::vector<std::string>& lines = text ? *text : FixedText();
  std::optional<mailfields::Table> fields;
  if (const auto fieldsPath = FieldsPath()) fields = mailfields::Read(*fieldsPath, *fieldsPath);
  const placeholders::Merge merge(lines, settings[5], std::move(fields), path, ControlFileName);
  FillPost(smtp.PostMessage, settings[3], controllines::TrimBlanks(settings[4]), settings[5], lines,
           merge.Active() ? &merge : nullptr, mail.Recipient, TestAddress);
  smtp.PostMessage.ToAddress.Add(mail.Recipient);
  // As the run does: the lines that name a file that is there.
  for (const auto& file : mail.Files)
    if (platform::FileExists(file.Path)) smtp.PostMessage.Attachments.Add(file.Path);
  smtp.ComposeMessage();
  return preview::MessageText(smtp);
}

std::optional<std::string> DistributionRun::FieldsPath() const {
  if (!FieldsFile.empty()) return FieldsFile;
  // As for the text: a name that leads nowhere was meant, and is reported.
  std::error_code error;
  if (!std::filesystem::exists(std::filesystem::symlink_status(mailfields::FileName, error)))
    return std::nullopt;
  return std::string(mailfields::FileName);
}

std::optional<mailfields::Table> DistributionRun::LoadFields() {
  const std::optional<std::string> found = FieldsPath();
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
  auto merge =
      std::make_unique<placeholders::Merge>(mailText_ ? *mailText_ : FixedText(), report.Subject,
                                            LoadFields(), textName_, ControlFileName);
  if (!merge->Active()) return {};
  placeholders::Verdict verdict = merge->Check(report.Recipients);
  MarkFieldProblems(report, verdict);
  findings.insert(findings.end(), verdict.Warnings.begin(), verdict.Warnings.end());
  if (verdict.Problems.empty()) {
    merge_ = std::move(merge);
    // A changed value is a changed mail; an unchanged one is the mail the journal knows.
    Ledger.MailIdentity = [this](const std::string& entry) { return merge_->Identity(entry); };
  }
  return std::move(verdict.Problems);
}

void DistributionRun::RefuseFields(const std::vector<std::string>& problems) {
  stopped_ = RunStop::FieldsWrong;
  const std::size_t count = problems.size();
  const std::string heading =
      "Nothing was sent: the placeholders or the fields would make mails go out wrong or "
      "incomplete (" +
      (count == 1 ? std::string("1 problem") : std::to_string(count) + " problems") + ")";
  for (const auto& problem : problems)
    Log(": Check: " + problem);
  Log(": " + heading);
  if (unattended_) {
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
  if (MayAsk()) frontEnd_.Information(text);
}

bool DistributionRun::CheckMailing() {
  mailingcheck::Report report = mailingcheck::Check(
      ControlFileName, mailingcheck::TextPartBytes(mailText_ ? *mailText_ : FixedText()));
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
  return !PreviewFolder.empty() || Ledger.AgreeToMissing(report.Missing, MayAsk());
}

int DistributionRun::CountMails() {
  // Opening a FIFO would wait for a writer; the run reports such a file.
  std::error_code error;
  if (!std::filesystem::is_regular_file(ControlFileName, error)) return 0;
  platform::TextFile control;
  control.Assign(ControlFileName);
  if (control.TryReset() != 0) return 0;
  int mails = 1;
  try {
    for (int line = 1; line <= 7; ++line)
      control.ReadLn();
    while (!control.Eof())
      mails += control.ReadLn().find('@') != std::string::npos;
  } catch (const std::exception&) {
    // The run meets the same fault and reports it.
  }
  control.TryClose();
  return mails;
}

// --- Accounts: TLS and the login ----------------------------------------------

void DistributionRun::PrepareAccounts() {
  stopReason_.clear();
  passwordAsked_ = false;
  account_ = nullptr;
  try {
    accounts_ = Accounts::Load(Accounts::DefaultPath());
  } catch (const EAccountsError& error) {
    Log(": " + error.Message());
    throw;
  }
  const Account* account = accounts_.Find(KVSMTP1->Host, KVSMTP1->Port);
  Ledger.SentCopies = account && !account->ImapHost.empty();
  if (!account || account->User.empty()) return;
  std::string text;
  if (Accounts::TlsFor(account, KVSMTP1->Port) == tmOff) {
    // A block without a port takes the port's TLS, and this port has none.
    text = accounts_.Path() + ":" + std::to_string(account->Line) + ": account " + account->Name +
           " logs in, but names no tls, and port " + std::to_string(KVSMTP1->Port & 0xFFFF) +
           " has no TLS of its own (465 has implicit, 587 starttls): a password is never sent "
           "in clear; say tls implicit or tls starttls. Nothing was sent";
  } else if (frontEnd_.AsksForPasswords() || accounts_.SourceOf(*account) != SecretSource::None) {
    return;
  } else {
    text = accounts_.NoSourceText(*account) + "; nobody can be asked here, so nothing was sent";
  }
  Log(": " + text);
  throw EAccountsError(text);
}

void DistributionRun::ApplyAccount() {
  TKVSMTP& smtp = *KVSMTP1;
  account_ = accounts_.Find(smtp.Host, smtp.Port);
  smtp.Submission.Tls = Accounts::TlsFor(account_, smtp.Port);
  smtp.Submission.User = account_ ? account_->User : std::string();
  smtp.Submission.Auth = account_ ? account_->Auth : acAuto;
  smtp.Submission.Ehlo = account_ && account_->Ehlo;
  smtp.TrustAnchors = account_ ? accounts_.TrustAnchors(*account_) : std::string();
}

platform::Secret DistributionRun::SecretForLogin() {
  if (!account_) throw ESubmissionError("No account names a password", true);
  const Account& account = *account_;
  const bool ownSource = !account.PasswordCommand.empty() || account.HasPassword;
  try {
    std::string said;
    // Bounded as every wait for the server is, and by a stop.
    platform::Secret secret = accounts_.Secret(
        account, [this] { return closeRequested_; }, std::chrono::milliseconds(KVSMTP1->WaitLimit),
        said);
    if (!said.empty()) Log(": The password-command of account " + account.Name + " says: " + said);
    return secret;
  } catch (const EAccountsError& error) {
    // A command ended by a stop is the stop's doing, not a fault of the source.
    if (closeRequested_) throw ESubmissionError(error.Message(), false);
    if (ownSource || !frontEnd_.AsksForPasswords()) throw ESubmissionError(error.Message(), true);
  }
  if (!typedPassword_) {
    const std::string none = "No password was given for " + account.User + "; nothing was sent";
    if (passwordAsked_ || !MayAsk()) throw ESubmissionError(none, true);
    passwordAsked_ = true;
    platform::Secret typed;
    if (!frontEnd_.Password("Password of " + account.User + " at " + KVSMTP1->Host + ":", typed) ||
        typed.Empty())
      throw ESubmissionError(none, true);
    typedPassword_ = std::move(typed);
  }
  return typedPassword_->Copy();
}

// --- Copies in the Sent folder --------------------------------------------------

void DistributionRun::StartCopies() {
  copies_.reset();
  copyFault_.clear();
  copying_.clear();
  const Account* account = accounts_.Find(KVSMTP1->Host, KVSMTP1->Port);
  if (!account || account->ImapHost.empty()) return;
  const Account login = Accounts::ImapLogin(*account);
  SentCopy::Settings settings;
  settings.Host = account->ImapHost;
  settings.Port = Accounts::ImapPortOf(*account);
  settings.Tls = Accounts::ImapTlsOf(*account);
  settings.User = login.User;
  settings.Folder = account->SentFolder;
  settings.TrustAnchors = accounts_.TrustAnchors(*account);
  settings.WaitLimit = std::chrono::milliseconds(KVSMTP1->WaitLimit);
  const std::string where = settings.Host + " port " + std::to_string(settings.Port);
  Log(": Copies of the accepted mails go to the Sent folder" +
      (settings.Folder.empty() ? std::string() : " " + settings.Folder) + " at " + where + " as " +
      login.User);
  platform::Secret secret;
  try {
    std::string said;
    secret = accounts_.Secret(
        login, [this] { return closeRequested_; }, std::chrono::milliseconds(KVSMTP1->WaitLimit),
        said);
    if (!said.empty())
      Log(": The IMAP password-command of account " + account->Name + " says: " + said);
  } catch (const EAccountsError& error) {
    const bool ownSource = !login.PasswordCommand.empty() || login.HasPassword;
    if (ownSource || closeRequested_ || !frontEnd_.AsksForPasswords()) {
      copyFault_ = "no password for the IMAP login: " + OneLine(error.Message());
    } else if (!frontEnd_.Password("Password of " + login.User + " at " + settings.Host +
                                       " (for the copies in the Sent folder):",
                                   secret) ||
               secret.Empty()) {
      copyFault_ = "no password was given for " + login.User + " at " + settings.Host;
    } else if (login.User == account->User && !typedPassword_ && account->PasswordCommand.empty() &&
               !account->HasPassword) {
      // The same login for both servers is asked for once.
      typedPassword_ = secret.Copy();
    }
  }
  if (!copyFault_.empty()) {
    Log(": Warning: no copy in the Sent folder in this run: " + copyFault_);
    return;
  }
  copies_ = std::make_unique<SentCopy>(std::move(settings), std::move(secret));
}

void DistributionRun::CopyAccepted(const RunMail& mail) {
  if (!copies_ && copyFault_.empty()) return;
  copying_[mail.Number] = mail.Recipient;
  if (!copies_) {
    CopyEnded({mail.Number, false, copyFault_});
    return;
  }
  if (auto failed = copies_->Add(mail.Number, *KVSMTP1, [this] { return closeRequested_; }))
    CopyEnded(*failed);
  TakeCopies();
}

void DistributionRun::TakeCopies() {
  if (!copies_) return;
  for (const SentCopy::Outcome& outcome : copies_->Take())
    CopyEnded(outcome);
}

void DistributionRun::CopyEnded(const SentCopy::Outcome& outcome) {
  const auto copying = copying_.find(outcome.Number);
  const std::string recipient = copying != copying_.end() ? copying->second : std::string();
  if (copying != copying_.end()) copying_.erase(copying);
  if (outcome.Saved) {
    ++counts_.CopiesSaved;
    Ledger.CopyEnded(outcome.Number, "saved");
    return;
  }
  ++counts_.CopiesFailed;
  const std::string reason = OneLine(outcome.Text);
  Log(": Warning: the copy of the mail to " + recipient + " in the Sent folder failed: " + reason +
      "; the mail itself was sent");
  Ledger.CopyEnded(outcome.Number, "failed: " + reason);
  frontEnd_.CopyFailed(outcome.Number, recipient, reason);
}

void DistributionRun::FinishCopies() {
  if (!copies_ && copyFault_.empty()) return;
  if (copies_) {
    TakeCopies();
    if (const int left = copies_->Outstanding(); left > 0) {
      frontEnd_.Status("Saving " + std::to_string(left) + " copies in the Sent folder");
      // Bounded: a server that stalls does not hold the run's end.
      const std::chrono::milliseconds limit = KVSMTP1->WaitLimit > 0
                                                  ? std::chrono::milliseconds(KVSMTP1->WaitLimit)
                                                  : std::chrono::milliseconds(60000);
      copies_->Finish(limit, [this] { return closeRequested_; });
      TakeCopies();
    }
  }
  Log(": Sent folder: " + std::to_string(counts_.CopiesSaved) + " saved, " +
      std::to_string(counts_.CopiesFailed) + " failed");
}

void DistributionRun::SecurityFailed(const std::string& text, bool repeats) {
  // The mail's reason line tells it in the log. Another try would meet the same answer (and a
  // refused login tried mail after mail would lock the account): the rest of the run is not sent.
  if (repeats) {
    stopReason_ = text;
    stopped_ = RunStop::Refused;
  }
  if (MayAsk()) frontEnd_.Error(text);
}

std::string DistributionRun::LoginWanted() const {
  // RFC 4954 6: 530 5.7.0 Authentication required.
  const TKVSMTP& smtp = *KVSMTP1;
  const bool refused =
      smtp.RefusedAt() == TKVSMTP::TStep::Mail || smtp.RefusedAt() == TKVSMTP::TStep::Rcpt;
  if (!refused || smtp.RefusalCode() != 530 || !smtp.Submission.User.empty()) return {};
  const std::string port = std::to_string(smtp.Port & 0xFFFF);
  const std::string server = smtp.Host + " port " + port;
  std::string text = smtp.Host + " asks for a login (" + OneLine(smtp.FailureReply()) + "), and ";
  if (account_) {
    text += "the account " + account_->Name + " (" + accounts_.Path() + ":" +
            std::to_string(account_->Line) + ") names no user: add user and password-command to it";
  } else {
    text += "no account in " + accounts_.Path() + " is for " + server +
            ": add one there with host " + smtp.Host + ", port " + port +
            (DefaultTlsMode(smtp.Port) == tmOff ? ", tls starttls" : "") +
            ", user and password-command";
  }
  return text + "; nothing was sent";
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

  const int number = current_ ? current_->Number : mailNumber_;
  preview::WriteMail(PreviewFolder, number, smtp, [this] { return closeRequested_; });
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

  if (run_.HasConnected) CloseStep([this] { DisconnectForClose(); });
  // A file that is not open here was never opened (no run, or its opening
  // failed and was reported then): there is nothing to close, and no error
  // to show. What fails on a file that is open is shown.
  if (run_.ControlFile.IsOpen())
    CloseStep([this] {
      if (const int code = run_.ControlFile.TryClose(); code != 0)
        frontEnd_.Information(IoErrorLine(code, "closing Input File"));
    });
  if (run_.LogFile.IsOpen()) {
    CloseStep([this] {
      if (const int code =
              run_.LogFile.TryWriteLn(platform::TimeText() + ": ***** END OF LOG-FILE *****");
          code != 0)
        frontEnd_.Information(IoErrorLine(code, "writing to Output File"));
    });
    CloseStep([this] {
      if (const int code = run_.LogFile.TryClose(); code != 0)
        frontEnd_.Information(IoErrorLine(code, "closing Output File"));
    });
  }
  folder_.Unlock();
  CanClose = true;
}

template <typename Step> void DistributionRun::CloseStep(Step&& step) {
  if (!unattended_) {
    step(); // a failure escapes to the error box, and the close is not done
    return;
  }
  // Nobody is there to answer an error box, and the program must end: a
  // failed step is reported, and the sequence goes on with the next one.
  try {
    step();
  } catch (const std::exception& e) {
    std::string text = e.what();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
      text.pop_back(); // a reply line keeps its line end
    frontEnd_.CloseStepFailed(text);
    run_.LogFile.TryWriteLn(platform::TimeText() + ": Error while closing: " + VisibleText(text));
  }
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
    if (unattended_) throw;
    frontEnd_.Information(IoErrorLine(error.ErrorCode, "writing to Output File"));
  }
}

// --- Handlers of the component's events --------------------------------------

void DistributionRun::KVSMTP1Connect(TObject*) {
  run_.HasConnected = true;
  // A connection made: a later outage gets its own retries.
  connectRetries_ = 0;
  frontEnd_.Status("Connected");
  Log(": Connected");
}

void DistributionRun::KVSMTP1Disconnect(TObject*) {
  frontEnd_.Status("Disconnected");
  Log(": Disconnected");
}

void DistributionRun::KVSMTP1Status(TComponent*, const std::string& Status) {
  // Reply lines come with their line end, which would break the log's line form.
  std::string text = Status;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.pop_back();
  frontEnd_.Status(text);
  Log(": Status = " + text);
}

void DistributionRun::KVSMTP1EncodeStart(const std::string& Filename) {
  encoding_ = true;
  frontEnd_.Status("Encoding " + Filename);
  Log(": Encoding " + Filename);
}

void DistributionRun::KVSMTP1EncodeEnd(const std::string& Filename) {
  encoding_ = false;
  frontEnd_.Status("Finished encoding " + Filename);
  Log(": " + Filename + " encoded");
}

void DistributionRun::KVSMTP1ConnectionFailed(TObject*) {
  if (MayAsk()) {
    frontEnd_.ConnectFailed(KVSMTP1->ConnectFailure());
    frontEnd_.Message("Connection Failed");
  }
  Log(": ---Connection Failed---");
}

void DistributionRun::KVSMTP1ConnectionRequired(bool& Handled) {
  if (!MayAsk() || !frontEnd_.Confirm("Connection Required. Connect?")) {
    // Declined, the mail was never tried: a later Start! offers it again.
    connectDeclined_ = true;
    return;
  }
  Handled = true;
  ApplyAccount();
  try {
    KVSMTP1->Connect();
  } catch (...) {
    // What the mail's failure reason names: the host and port, and why.
    connectCause_ = KVSMTP1->ConnectFailure();
    throw;
  }
}

void DistributionRun::KVSMTP1Failure(TObject*) {
  frontEnd_.Status("Failure");
  Log(": ---Failure!---");
}

void DistributionRun::KVSMTP1HostResolved(TComponent*) {
  frontEnd_.Status("Host Resolved");
  Log(": Host Resolved");
}

void DistributionRun::KVSMTP1InvalidHost(bool& Handled) {
  std::string host;
  if (!MayAsk()) return;
  // Nobody can name another host: the run ends, saying so once.
  if (unattended_) {
    hostNotFound_ = true;
    return;
  }
  frontEnd_.ConnectFailed(KVSMTP1->ConnectFailure());
  if (!frontEnd_.Input("Invalid Host!", "Specify a new host:", host)) return;
  KVSMTP1->Host = host;
  // Another server: its own account, never the first one's login.
  ApplyAccount();
  Handled = true;
}

void DistributionRun::KVSMTP1PacketSent(TObject*) {
  frontEnd_.Status(std::to_string(KVSMTP1->SendProgress()) + " bytes of " +
                   std::to_string(KVSMTP1->SendTotal()) + " sent");
  frontEnd_.Progress(KVSMTP1->SendProgress(), KVSMTP1->SendTotal());
}

void DistributionRun::KVSMTP1RecipientNotFound(const std::string& Recipient) {
  const std::string text = "Recipient \"" + Recipient + "\" not found";
  if (MayAsk()) frontEnd_.Message(text);
  Log(": " + text);
}

void DistributionRun::KVSMTP1SendStart(TObject*) {
  frontEnd_.Status("Sending message");
  Log(": Sending message...");
}

void DistributionRun::KVSMTP1Success(TObject*) {
  frontEnd_.Status("Success");
  if (!KVSMTP1->MessageID.empty()) Log(": Message-ID: " + KVSMTP1->MessageID);
  Log(": Success");
}

void DistributionRun::KVSMTP1HeaderIncomplete(bool&, int32_t) {
  if (MayAsk()) frontEnd_.Message("Header Incomplete.");
}

void DistributionRun::KVSMTP1AttachmentNotFound(const std::string& Filename) {
  Log(": Attachement not Found: " + Filename);
  if (FileNotFound(Filename)) attachmentMissed_ = true;
}

void DistributionRun::KVSMTP1AuthenticationFailed(bool&) {
  Log(": Authentication failed!");
}

void DistributionRun::KVSMTP1Secured(TComponent*, const std::string& Description) {
  const std::string text = Description + ", certificate of " + KVSMTP1->Host + " verified";
  frontEnd_.Status(text);
  Log(": " + text);
}

void DistributionRun::KVSMTP1LoggedIn(TComponent*, const std::string& User) {
  frontEnd_.Status("Logged in as " + User);
  Log(": Logged in as " + User);
}
