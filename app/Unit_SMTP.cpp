#include "app/Unit_SMTP.h"

#include "platform/Exceptions.h"
#include "platform/SysUtils.h"
#include "transport/Lcore.h"

#include <QApplication>
#include <QCloseEvent>
#include <QPainter>
#include <QPushButton>
#include <QStatusBar>
#include <QStyle>
#include <QTabWidget>
#include <QTimer>
#include <cstdio>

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
constexpr int QuitWaitMs = 1000;

std::string IoErrorLine(int code, const char* what) {
  return "Input/Output Error " + std::to_string(code) + " " + what;
}

} // namespace

// The status bar's single text. A run sets it several times for every mail
// (and for every piece of a large one), so setting it only stores the text:
// its size never depends on the text, so nothing is laid out again, and the
// bar is repainted at most once per RepaintMs. A long text is cut at the
// bar's end instead of widening the window.
class StatusPanel final : public QWidget {
public:
  explicit StatusPanel(QWidget* parent) : QWidget(parent) {
    repaint_.setSingleShot(true);
    repaint_.setInterval(RepaintMs);
    connect(&repaint_, &QTimer::timeout, this, [this] { update(); });
  }

  const std::string& Text() const noexcept { return text_; }
  void SetText(std::string text) {
    text_ = std::move(text);
    if (!repaint_.isActive()) repaint_.start();
  }

  QSize sizeHint() const override { return {0, fontMetrics().height()}; }
  QSize minimumSizeHint() const override { return sizeHint(); }

protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    style()->drawItemText(
        &painter, rect(), Qt::AlignLeft | Qt::AlignVCenter, palette(), isEnabled(),
        QString::fromLocal8Bit(text_.data(), static_cast<qsizetype>(text_.size())),
        foregroundRole());
  }

private:
  static constexpr int RepaintMs = 40;
  std::string text_;
  QTimer repaint_;
};

TForm1::TForm1(platform::Dialogs& dialogs) : dialogs_(dialogs) {
  setWindowTitle("Farnpost");
  move(295, 172);
  resize(427, 269);

  PageControl1 = new QTabWidget(this); // Qt parents own the widgets
  TabSheet1 = new QWidget(PageControl1);
  PageControl1->addTab(TabSheet1, "Mail Distribution");
  setCentralWidget(PageControl1);

  Button1 = new QPushButton("Start!", TabSheet1);
  Button1->setGeometry(168, 62, 75, 25);
  connect(Button1, &QPushButton::clicked, this,
          [this] { Guarded([this] { Button1Click(nullptr); }); });

  StatusBar1 = new QStatusBar(this);
  StatusBar1->setSizeGripEnabled(true);
  statusText_ = new StatusPanel(StatusBar1);
  StatusBar1->addWidget(statusText_, 1);
  setStatusBar(StatusBar1);

  CreateComponent();
}

TForm1::~TForm1() = default;

void TForm1::CreateComponent() {
  KVSMTP1 = std::make_unique<TKVSMTP>(nullptr);
  TKVSMTP& smtp = *KVSMTP1;
  smtp.Port = 25;
  smtp.ReportLevel = 0;
  smtp.PostMessage.LocalProgram = FARNPOST_MAKER_URL;
  smtp.EncodeType = uuMime;
  smtp.ClearParams = true;
  smtp.SubType = mtPlain;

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
}

template <typename Handler> void TForm1::Guarded(Handler&& handler) {
  try {
    handler();
  } catch (const Exception& e) {
    ShowError(e.Message());
  } catch (const std::exception& e) {
    ShowError(e.what());
  }
}

void TForm1::ShowError(const std::string& text) {
  if (unattended_) {
    std::fprintf(stderr, "Farnpost: %s\n", platform::ErrorBoxText(text).c_str());
    return;
  }
  dialogs_.Error(text);
}

void TForm1::Inform(const std::string& text) {
  if (!unattended_) dialogs_.Information(text);
}

void TForm1::CloseForTermination() {
  unattended_ = true;
  // An open dialog is answered as if the user had cancelled it.
  if (QWidget* modal = QApplication::activeModalWidget()) modal->close();
  close();
}

std::string TForm1::StatusText() const {
  return statusText_ ? statusText_->Text() : std::string();
}

void TForm1::SetStatus(const std::string& text) {
  if (statusText_) statusText_->SetText(text);
}

void TForm1::Log(const std::string& text) {
  run_.LogFile.WriteLn(platform::TimeText() + text);
}

// --- The distribution run ---------------------------------------------------

void TForm1::Button1Click(TObject*) {
  if (closing_) return;
  if (runInProgress_) {
    // One run at a time: the run in progress owns the control file and the log.
    dialogs_.Information("A distribution run is already in progress.");
    return;
  }
  runInProgress_ = true;
  struct RunEnd {
    TForm1& form;
    ~RunEnd() {
      form.runInProgress_ = false;
      // A close request that came during the run is carried out now.
      if (form.closeRequested_) QTimer::singleShot(0, &form, [f = &form] { f->close(); });
    }
  } runEnd{*this};

  // The log of an earlier run of this program stays open; a further run
  // continues it instead of creating the file anew, so nothing of it is lost.
  if (!run_.LogFile.IsOpen()) {
    run_.LogFile.Assign(LogFileName);
    if (const int code = run_.LogFile.TryRewrite(); code != 0)
      Inform(IoErrorLine(code, "creating Output File"));
  }
  run_.LogFile.WriteLn("***** Log file generated " + platform::DateText() + " by Farnpost *****");

  run_.ControlFile.Assign(ControlFileName);
  if (const int code = run_.ControlFile.TryReset(); code != 0) {
    Inform(IoErrorLine(code, "opening Input File"));
    Log(": " + IoErrorLine(code, "opening Input File"));
    return;
  }
  ReadSettings();
  ReadRecipients();
}

void TForm1::ReadSettings() {
  platform::TextFile& control = run_.ControlFile;
  run_.ControlLine = control.ReadLn();
  KVSMTP1->Host = run_.ControlLine;
  run_.ControlLine = control.ReadLn();
  KVSMTP1->Port = platform::StrToInt(run_.ControlLine);
  run_.ControlLine = control.ReadLn();
  KVSMTP1->UserID = run_.ControlLine;
  run_.SenderName = control.ReadLn();
  run_.SenderAddress = control.ReadLn();
  run_.MailSubject = control.ReadLn();
}

void TForm1::ReadRecipients() {
  platform::TextFile& control = run_.ControlFile;
  TPostMessage& message = KVSMTP1->PostMessage;
  KVSMTP1->ClearPost();
  run_.ControlLine = control.ReadLn();
  message.ToAddress.Add(run_.ControlLine);
  while (!control.Eof()) {
    run_.ControlLine = control.ReadLn();
    if (run_.ControlLine.find('@') != std::string::npos) {
      MailSenden();
      KVSMTP1->ClearPost();
      message.ToAddress.Add(run_.ControlLine);
    } else if (platform::FileExists(run_.ControlLine)) {
      message.Attachments.Add(run_.ControlLine);
    } else {
      Log(": File not found " + run_.ControlLine);
    }
  }
  MailSenden();
}

void TForm1::MailSenden() {
  TPostMessage& message = KVSMTP1->PostMessage;
  message.FromAddress = run_.SenderAddress;
  message.FromName = run_.SenderName;
  message.Subject = run_.MailSubject;
  message.Body.Clear();
  message.Body.Add(std::string("This Mail is generated automatically by Farnpost Vers. 1.1 "
                               "Serial Number ") +
                   FARNPOST_SERIAL);
  message.Body.Add(std::string("Free download of this mail utility is available at ") +
                   FARNPOST_MAKER_URL);
  message.Body.Add(std::string(80, '-'));
  message.Body.Add(".");
  try {
    // Once the user has asked to close the window, the mails still to come
    // are not sent; each gets its failure line.
    if (closeRequested_) throw Exception("The window is closing");
    KVSMTP1->SendPost();
  } catch (const std::exception&) {
    Log(": ---Failure Sending Mail to " + message.ToAddress[0] + "!---");
  }
}

// --- The close sequence -----------------------------------------------------

void TForm1::closeEvent(QCloseEvent* event) {
  if (runInProgress_ || closing_) {
    // End the wait in progress; the run finishes with its failure lines and
    // then asks to close again.
    closeRequested_ = true;
    if (runInProgress_) KVSMTP1->Cancel();
    event->ignore();
    return;
  }
  bool canClose = false;
  Guarded([&] { FormCloseQuery(nullptr, canClose); });
  if (canClose) {
    event->accept();
    return;
  }
  // The close failed and was reported; the window goes on as before.
  closeRequested_ = false;
  event->ignore();
}

void TForm1::FormCloseQuery(TObject*, bool& CanClose) {
  closing_ = true;
  struct CloseEnd {
    bool& closing;
    ~CloseEnd() { closing = false; }
  } closeEnd{closing_};

  if (run_.HasConnected) DisconnectForClose();
  if (const int code = run_.ControlFile.TryClose(); code != 0)
    Inform(IoErrorLine(code, "closing Input File"));
  if (const int code =
          run_.LogFile.TryWriteLn(platform::TimeText() + ": ***** END OF LOG-FILE *****");
      code != 0)
    Inform(IoErrorLine(code, "writing to Output File"));
  if (const int code = run_.LogFile.TryClose(); code != 0)
    Inform(IoErrorLine(code, "closing Output File"));
  CanClose = true;
}

void TForm1::DisconnectForClose() {
  // A connection that the server or the network has already ended needs no
  // QUIT: its "Disconnected" line is in the log, and a QUIT could not be answered.
  if (!KVSMTP1->Connected()) return;
  // The close request must come to an end: a server that does not answer QUIT
  // in time is cut off.
  QTimer guard;
  guard.setSingleShot(true);
  connect(&guard, &QTimer::timeout, this, [this] { KVSMTP1->Cancel(); });
  guard.start(QuitWaitMs);
  try {
    KVSMTP1->Disconnect();
  } catch (const EAbortError&) {
    // The wait for the answer was cut short or the connection was lost; the
    // socket is closed all the same.
  }
}

// --- Handlers of the component's events --------------------------------------

void TForm1::KVSMTP1Connect(TObject*) {
  run_.HasConnected = true;
  SetStatus("Connected");
  Log(": Connected");
}

void TForm1::KVSMTP1Disconnect(TObject*) {
  SetStatus("Disconnected");
  Log(": Disconnected");
}

void TForm1::KVSMTP1Status(TComponent*, const std::string& Status) {
  // Reply lines come with their line end, which would break the log's line form.
  std::string text = Status;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.pop_back();
  SetStatus(text);
  Log(": Status = " + text);
}

void TForm1::KVSMTP1EncodeStart(const std::string& Filename) {
  SetStatus("Encoding " + Filename);
  Log(": Encoding " + Filename);
}

void TForm1::KVSMTP1EncodeEnd(const std::string& Filename) {
  SetStatus("Finished encoding " + Filename);
  Log(": " + Filename + " encoded");
}

void TForm1::KVSMTP1ConnectionFailed(TObject*) {
  if (MayAsk()) dialogs_.Message("Connection Failed");
  Log(": ---Connection Failed---");
}

void TForm1::KVSMTP1ConnectionRequired(bool& Handled) {
  if (!MayAsk() || !dialogs_.Confirm("Connection Required. Connect?")) return;
  Handled = true;
  KVSMTP1->Connect();
}

void TForm1::KVSMTP1Failure(TObject*) {
  SetStatus("Failure");
  Log(": ---Failure!---");
}

void TForm1::KVSMTP1HostResolved(TComponent*) {
  SetStatus("Host Resolved");
  Log(": Host Resolved");
}

void TForm1::KVSMTP1InvalidHost(bool& Handled) {
  std::string host;
  if (!MayAsk() || !dialogs_.Input("Invalid Host!", "Specify a new host:", host)) return;
  KVSMTP1->Host = host;
  Handled = true;
}

void TForm1::KVSMTP1PacketSent(TObject*) {
  SetStatus(std::to_string(KVSMTP1->SendProgress()) + " bytes of " +
            std::to_string(KVSMTP1->SendTotal()) + " sent");
}

void TForm1::KVSMTP1RecipientNotFound(const std::string& Recipient) {
  const std::string text = "Recipient \"" + Recipient + "\" not found";
  if (MayAsk()) dialogs_.Message(text);
  Log(": " + text);
}

void TForm1::KVSMTP1SendStart(TObject*) {
  SetStatus("Sending message");
  Log(": Sending message...");
}

void TForm1::KVSMTP1Success(TObject*) {
  SetStatus("Success");
  Log(": Success");
}

void TForm1::KVSMTP1HeaderIncomplete(bool&, int32_t) {
  if (MayAsk()) dialogs_.Message("Header Incomplete.");
}

void TForm1::KVSMTP1AttachmentNotFound(const std::string& Filename) {
  Log(": Attachement not Found: " + Filename);
}

void TForm1::KVSMTP1AuthenticationFailed(bool&) {
  Log(": Authentication failed!");
}
