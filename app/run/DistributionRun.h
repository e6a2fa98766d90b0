// The distribution run: reads the control file, hands the SMTP component
// KVSMTP1 one mail per recipient, answers the component's events, writes the
// run log, and ends it all in the close sequence.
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

#include "app/account/Accounts.h"
#include "app/ledger/MailingLedger.h"
#include "app/mailing/MailingCheck.h"
#include "app/compose/Placeholders.h"
#include "app/account/SentCopy.h"
#include "platform/FolderLock.h"
#include "platform/Secret.h"
#include "platform/TextFile.h"
#include "smtp/KVsmtp.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// How a run reaches the person (or the program) that started it.
class RunFrontEnd {
public:
  virtual ~RunFrontEnd() = default;

  // Tells something; the run goes on once it has been taken note of.
  virtual void Information(const std::string& text) = 0;
  // A yes/no question; true for yes (OK).
  virtual bool Confirm(const std::string& text) = 0;
  // A question whose answers each say what they do; the last one sends
  // nothing, and is what a close or Esc gives. Returns the index of the
  // answer; byDefault is the one Enter gives. Nobody to ask: the last.
  virtual int Choose(const std::string& /*text*/, const std::vector<std::string>& answers,
                     int /*byDefault*/) {
    return static_cast<int>(answers.size()) - 1;
  }
  // A plain message; the run goes on once it has been taken note of.
  virtual void Message(const std::string& text) = 0;
  // Asks for a text; true with the answer in value, false when declined.
  virtual bool Input(const std::string& caption, const std::string& prompt, std::string& value) = 0;
  // The run's single status text: each new one replaces the last.
  virtual void Status(const std::string& text) = 0;

  // What a front end may follow beyond the status text; the window does not.
  // A mail (counted from 1 in this run) is about to go out.
  virtual void MailStarting(int /*number*/, const std::string& /*recipient*/) {}
  // A mail has ended: sent, or failed with the reason the log gives (one
  // line: the server's reply or what failed, in words).
  virtual void MailEnded(int /*number*/, const std::string& /*recipient*/, bool /*sent*/,
                         const std::string& /*failure*/) {}
  // What failed a connection attempt, in detail ("cannot connect to
  // 127.0.0.1 port 2699: connection refused"), just before the message or
  // question about it; the window's boxes keep their own texts.
  virtual void ConnectFailed(const std::string& /*cause*/) {}
  // A file listed for a mail is not there: a control-file line that names
  // no file, or an attachment that cannot be opened.
  virtual void FileNotFound(const std::string& /*name*/) {}
  // The message streams to the server: bytes sent so far of its total.
  virtual void Progress(int64_t /*sent*/, int64_t /*total*/) {}
  // A mail failed for now (a 4xx reply, a lost connection, a time-out) and
  // is tried again in waitSeconds, its retry-th retry of retries.
  virtual void MailDeferred(int /*number*/, const std::string& /*recipient*/,
                            const std::string& /*reason*/, int /*retry*/, int /*retries*/,
                            uint32_t /*waitSeconds*/) {}
  // A mail that is not sent: the run stopped before it (its limit, a
  // refusal of the whole run), with the reason.
  virtual void MailNotSent(int /*number*/, const std::string& /*recipient*/,
                           const std::string& /*reason*/) {}
  // A mail whose end of data went out and got no answer: the server may
  // have taken it, so it is not tried again (text: why).
  virtual void MailUnknown(int number, const std::string& recipient, const std::string& text) {
    MailEnded(number, recipient, false, text);
  }
  // A resumed run passes over a mail that the journal shows accepted, or
  // cut off while it was being sent (outcome unknown); the text says which.
  virtual void MailPassedOver(int /*number*/, const std::string& /*recipient*/, bool /*accepted*/,
                              const std::string& /*text*/) {}
  // The Message-ID a mail was composed with, told before the mail's end.
  virtual void MailIdentified(int /*number*/, const std::string& /*messageId*/) {}
  // The copy of an accepted mail in the Sent folder failed (the mail itself
  // was sent; it is not sent again).
  virtual void CopyFailed(int /*number*/, const std::string& /*recipient*/,
                          const std::string& /*reason*/) {}
  // What the look over the control file before the first mail found: one
  // text a finding, then the summary of the mails' number and sizes.
  virtual void Checked(const std::vector<std::string>& /*findings*/,
                       const std::string& /*summary*/) {}
  // The same look in full, just after Checked: its mails are this run's,
  // numbered as the run numbers them.
  virtual void MailingChecked(const mailingcheck::Report& /*report*/) {}
  // A step of the close sequence failed while nobody is there to answer an
  // error box; the sequence goes on with its next step.
  virtual void CloseStepFailed(const std::string& text) { Information(text); }

  // Securing the connection or the login failed: the person must see why.
  virtual void Error(const std::string& text) { Information(text); }
  // Whether the front end can ask for a password (the window can; a
  // program without a window cannot, and the run then refuses to start
  // where one would be needed).
  virtual bool AsksForPasswords() const { return false; }
  // Asks for the password of a login, the characters hidden; true with the
  // password in value.
  virtual bool Password(const std::string& /*prompt*/, platform::Secret& /*value*/) {
    return false;
  }
};

// What a run came to: its mails sent (or written, in a preview) and failed,
// and the files listed for them that were not there.
struct RunCounts {
  int Sent = 0;
  int Failed = 0;
  int FilesNotFound = 0;
  // Mails accepted without a file listed for them (the sender agreed).
  int SentWithoutFile = 0;
  // Mails the run did not send because it stopped first (its limit, a
  // refusal of the whole run); a later resume sends them.
  int NotSent = 0;
  // Mails a resumed run passed over: accepted in an earlier run, or cut
  // off there after their end of data (unknown, so not sent again).
  int AcceptedBefore = 0;
  int Unknown = 0;
  // Copies of accepted mails in the Sent folder, where an account names an
  // IMAP server.
  int CopiesSaved = 0;
  int CopiesFailed = 0;
};

// Why a run stopped before its end; None when it went through its mails.
// SentBefore: nothing was sent, as mails of the mailing went out in an
// earlier run and nobody said whether to resume or send again.
// MissingFiles: nothing was sent, as attachment lines name no readable file
// and the sender did not agree to send the mails without them.
// FieldsWrong: nothing was sent, as the placeholders or the fields file
// would have made mails go out wrong or incomplete.
enum class RunStop { None, Closed, Limit, Refused, SentBefore, MissingFiles, FieldsWrong };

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
  Mailing Ledger;

  // --- Retries and limits ----------------------------------------------------
  // The window keeps to one try a mail.
  // How often a mail failed for now (a 4xx reply, a lost connection, a
  // time-out) is tried again later in the run, and the waits before the
  // tries in seconds (the last one repeats).
  int Retries = 0;
  std::vector<uint32_t> RetryWaits = {60, 300, 900};
  // At most this many mails handed to the server (each try counts), and no
  // try begun after this many seconds; 0: no limit.
  int MaxMails = 0;
  uint32_t MaxSeconds = 0;
  // A 5xx to MAIL FROM ends the whole run's sending, as a refused login does.
  bool StopOnRefusedSender = false;
  // Why the last run stopped before its end.
  RunStop Stopped() const noexcept { return stopped_; }

  // How many mails a run over the control file in the current folder
  // sends: its first recipient and every later line holding "@". 0 when
  // the file cannot be read.
  static int CountMails();
  // The full path of the control file a run in the current folder reads.
  static std::string ControlFilePath();

  // The look over the control file in the current folder, as a run takes it now.
  mailingcheck::Report CheckControlFile() const;
  // What keys the mailing of these six setting lines in the journal, with
  // the text every mail would carry now; empty when that text cannot be read.
  std::string MailingDigest(const std::vector<std::string>& settingLines) const;
  // Mail `number` of a look over the control file, composed as a run would
  // send it now, in a component of its own (a run in progress is not
  // touched): the message text as a server stores it. Raises what the
  // composition raises (a text or file that cannot be read).
  std::string ComposedMail(const mailingcheck::Report& mailing, int number) const;

  // What the last run (or the one in progress) has come to so far.
  const RunCounts& Counts() const noexcept { return counts_; }
  // The line that ends a run in the log and the status text:
  // "Run finished: 28 sent, 2 failed, 1 file not found".
  std::string Summary() const;

  // Handlers of KVSMTP1's events.
  void KVSMTP1Connect(TObject* Sender);
  void KVSMTP1Disconnect(TObject* Sender);
  void KVSMTP1Status(TComponent* Sender, const std::string& Status);
  void KVSMTP1EncodeStart(const std::string& Filename);
  void KVSMTP1EncodeEnd(const std::string& Filename);
  void KVSMTP1ConnectionFailed(TObject* Sender);
  void KVSMTP1ConnectionRequired(bool& Handled);
  void KVSMTP1Failure(TObject* Sender);
  void KVSMTP1HostResolved(TComponent* Sender);
  void KVSMTP1InvalidHost(bool& Handled);
  void KVSMTP1PacketSent(TObject* Sender);
  void KVSMTP1RecipientNotFound(const std::string& Recipient);
  void KVSMTP1SendStart(TObject* Sender);
  void KVSMTP1Success(TObject* Sender);
  void KVSMTP1HeaderIncomplete(bool& handled, int32_t hiType);
  // The close sequence: QUIT when a connection was made, then the control
  // file is closed and the log gets its end line and is closed. Leaves
  // CanClose true; an error of the disconnect escapes.
  void FormCloseQuery(bool& CanClose);
  // One distribution run over the control file. Returns at its end or when
  // the control file cannot be opened; any other error escapes.
  void Button1Click();
  void KVSMTP1AttachmentNotFound(const std::string& Filename);
  void KVSMTP1AuthenticationFailed(bool& Handled);
  // The connection runs over TLS, the server's certificate verified.
  void KVSMTP1Secured(TComponent* Sender, const std::string& Description);
  void KVSMTP1LoggedIn(TComponent* Sender, const std::string& User);
  // Completes the current mail and sends it; never lets a send error escape.
  void MailSenden();

  // A request to end: the wait in progress ends, the mails still to come
  // get their failure lines, and nothing more is asked. The front end runs
  // the close sequence once the run has returned.
  void RequestClose();
  // From now on nobody answers an error box (a termination signal, a program
  // without a window): a close step that fails is reported on standard error
  // and in the log, where it can still be written, and the close sequence
  // goes on with its next step, so that it always ends.
  void SetUnattended() noexcept { unattended_ = true; }
  bool Unattended() const noexcept { return unattended_; }
  // Forgets a close request, after a close sequence that failed.
  void ForgetCloseRequest() noexcept { closeRequested_ = false; }
  bool CloseRequested() const noexcept { return closeRequested_; }
  bool InProgress() const noexcept { return runInProgress_; }
  bool Closing() const noexcept { return closing_; }
  bool HasConnected() const noexcept { return run_.HasConnected; }

private:
  using Clock = std::chrono::steady_clock;

  // The state one run leaves for the next and for the close sequence.
  struct TRunState {
    std::string SenderName;
    std::string SenderAddress;
    std::string MailSubject;
    std::string ControlLine;
    platform::TextFile ControlFile;
    platform::TextFile LogFile;
    bool HasConnected = false;
  };

  void CreateComponent();
  // The settings the program gives every component it composes with.
  static void ApplySettings(TKVSMTP& smtp);
  // The text every mail carries: the user's (BodyFile or Farnpost.TXT), or
  // none for the fixed lines. Raises when the file is there but unreadable.
  std::optional<std::vector<std::string>> ReadMailText(std::string& path) const;
  // Writes a run-log line: the time text, then the text (which begins with ": ").
  void Log(const std::string& text);
  void ReadSettings();
  void ReadRecipients();
  // A mail read from the control file: the retries that are due go first.
  void MailRead(RunMail mail);
  // One try of a mail, with every outcome recorded.
  void Attempt(RunMail& mail);
  // Tries the deferred mails whose time has come; with all, waits for
  // every one of them (a close request or a limit ends the wait).
  void RetryDeferred(bool all);
  // Whether a failure of this try is worth another later; transport: the
  // connection failed, broke or outlasted its wait.
  bool Temporary(bool transport, const std::string& failure) const;
  // Why no further try may begin (a limit reached), or empty.
  std::string LimitReached() const;
  void Accepted(RunMail& mail);
  // A 5xx to MAIL FROM: no further mail is sent (StopOnRefusedSender).
  void SenderRefused(const std::string& failure);
  // A mail the run stops before: logged, journaled and counted as not sent.
  void NotSent(RunMail& mail, const std::string& reason);
  void DisconnectForClose();
  // One step of the close sequence.
  template <typename Step> void CloseStep(Step&& step);
  void PreviewPost();
  // The one-line reason of a failed mail, for the log and the front end.
  std::string FailureReason(const std::string& failure, bool stoppedBefore) const;
  // Reads the mail text before the first mail; a file that cannot be taken
  // stops the run.
  void LoadMailText();
  // Reads the fields file before the first mail, when there is one.
  // The fields file of the mailing, when it has one.
  std::optional<std::string> FieldsPath() const;
  std::optional<mailfields::Table> LoadFields();
  // Logs and tells what the look over the control file found.
  // False when the run is to send nothing (files missing, not agreed to;
  // placeholders that cannot be filled, when stopped_ says FieldsWrong).
  bool CheckMailing();
  // Reads the fields and readies the filling of every mail; adds the
  // warnings to findings and returns what would make mails go out wrong
  // or incomplete (then nothing is filled).
  std::vector<std::string> PrepareMerge(mailingcheck::Report& report,
                                        std::vector<std::string>& findings);
  // Nothing is sent: the problems are logged and told.
  void RefuseFields(const std::vector<std::string>& problems);
  // The log line and the front end's note of the Message-ID of the mail
  // being sent, when it was composed.
  void TellMessageId(int number);
  // Counts and tells a file listed for a mail that is not there.
  // False for a blank line: no file anyone meant.
  bool FileNotFound(const std::string& name);
  // Reads the accounts file at a run's start and makes sure that a login
  // will have its secret; raises (after a log line) when not.
  void PrepareAccounts();
  // Sets KVSMTP1's TLS and login from the account of its host and port.
  void ApplyAccount();
  // The secret for a login, before the connection is made: from the
  // account's source (a command bounded by KVSMTP1->WaitLimit and a stop;
  // what it says on its error output is logged), or asked for once per run.
  platform::Secret SecretForLogin();
  // Where the account names an IMAP server: the copies of this run's
  // accepted mails begin (the login's secret fetched now); a fault is
  // logged, and every copy then fails with it.
  void StartCopies();
  // Queues the copy of the mail just accepted.
  void CopyAccepted(const RunMail& mail);
  // Logs, reports and counts the copies that have ended.
  void TakeCopies();
  // The run's end: waits a bounded time for the copies outstanding.
  void FinishCopies();
  void CopyEnded(const SentCopy::Outcome& outcome);
  // A failure of TLS or the login: logged and shown; one that would recur
  // stops the run's sending.
  void SecurityFailed(const std::string& text, bool repeats);
  // When the server refused the mail for want of a login (530) that no
  // account makes: what to add to the accounts file; else empty.
  std::string LoginWanted() const;
  // Unattended, a connect that failed is the run's, not the mail's: a host
  // that does not resolve ends the run; a refused or unanswered connect is
  // tried again after the run's waits, then ends it. True when it took the
  // mail in progress over.
  bool ConnectFailedForRun(RunMail& mail);
  // The journal failed with fault: every mail not tried yet is told not
  // sent, and the run's end says why. Returns what the run ended with.
  std::string JournalLost(const std::string& fault);
  // False once an end has been requested: questions are then answered
  // with no instead of being asked.
  bool MayAsk() const noexcept { return !closeRequested_; }

  RunFrontEnd& frontEnd_;
  TRunState run_;
  // Held from the first run until the close sequence.
  platform::FolderLock folder_;
  bool runInProgress_ = false;
  bool closeRequested_ = false;
  bool closing_ = false;
  bool unattended_ = false;
  int mailNumber_ = 0;
  RunCounts counts_;
  RunStop stopped_ = RunStop::None;
  // The six setting lines as read, and the digest that keys every mail.
  std::vector<std::string> settingLines_;
  std::string settingsDigest_;
  std::deque<RunMail> deferred_;
  RunMail* current_ = nullptr;    // the mail being tried
  bool attachmentMissed_ = false; // its try found an attachment unreadable
  int tries_ = 0;                 // mails handed to the server in this run
  Clock::time_point runStart_;
  // The user's text for every mail of this run; none: the fixed lines.
  std::optional<std::vector<std::string>> mailText_;
  // Fills each mail's text and subject; none for a mailing without
  // placeholders or fields.
  std::unique_ptr<placeholders::Merge> merge_;
  std::string textName_; // the mail text's file
  // Of the mail in progress: what failed its connection attempt, in
  // detail, and whether its attachments were being encoded.
  std::string connectCause_;
  bool encoding_ = false;
  // "Connection Required. Connect?" was answered no for the mail in progress.
  bool connectDeclined_ = false;
  // Unattended, the host name of line 1 did not resolve for the mail in progress.
  bool hostNotFound_ = false;
  // Unattended, connects failed one after another, for the run as a whole.
  int connectRetries_ = 0;
  // The end-of-data line of the mail in progress is on its way.
  bool endOfDataSent_ = false;

  Accounts accounts_;
  // The account of the connection being made; points into accounts_.
  const Account* account_ = nullptr;
  // The password typed in this run, wiped at its end; asked for once.
  std::optional<platform::Secret> typedPassword_;
  bool passwordAsked_ = false;
  // The copies of the run in progress, and why none can be made.
  std::unique_ptr<SentCopy> copies_;
  std::string copyFault_;
  // The recipients of the mails whose copies have no outcome yet.
  std::map<int, std::string> copying_;
  // Why the rest of the run's mails are not sent (a refused login, a
  // certificate that fails); empty while they are.
  std::string stopReason_;
};
