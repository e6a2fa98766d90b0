// The main window: the "Start!" button, the status bar, the SMTP component
// KVSMTP1, and the distribution run that reads the control file, hands the
// component one mail per recipient and writes the run log.
//
// Everything runs on the window's thread. The component's waits keep the
// window's messages flowing, so clicks, close requests and the handlers'
// dialogs are handled while a run waits for the server.
#pragma once

#include "platform/Dialogs.h"
#include "platform/TextFile.h"
#include "smtp/KVsmtp.h"

#include <QMainWindow>
#include <QPointer>
#include <memory>
#include <string>

class QPushButton;
class QStatusBar;
class QTabWidget;
class QTimer;

inline constexpr const char* ApplicationTitle = "Farnpost Vers.1.0";

class StatusPanel;

class TForm1 : public QMainWindow {
public:
  explicit TForm1(platform::Dialogs& dialogs);
  ~TForm1() override;

  QTabWidget* PageControl1;
  QWidget* TabSheet1;
  std::unique_ptr<TKVSMTP> KVSMTP1;
  QPushButton* Button1;
  QStatusBar* StatusBar1;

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
  // The window's close request: the close sequence. Leaves CanClose true.
  void FormCloseQuery(TObject* Sender, bool& CanClose);
  // The click of "Start!": one distribution run.
  void Button1Click(TObject* Sender);
  void KVSMTP1AttachmentNotFound(const std::string& Filename);
  void KVSMTP1AuthenticationFailed(bool& Handled);
  // Completes the current mail and sends it; never lets a send error escape.
  void MailSenden();

  // A close request from outside (a termination signal): an open dialog is
  // cancelled, the close sequence runs and no further dialog is shown.
  void CloseForTermination();

  // The status bar's single text.
  std::string StatusText() const;
  bool RunInProgress() const noexcept { return runInProgress_; }

protected:
  void closeEvent(QCloseEvent* event) override;

private:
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
  void SetStatus(const std::string& text);
  // Writes a run-log line: the time text, then the text (which begins with ": ").
  void Log(const std::string& text);
  void ReadSettings();
  void ReadRecipients();
  void DisconnectForClose();
  // Runs a window handler; what escapes it goes to the error box.
  template <typename Handler> void Guarded(Handler&& handler);
  void ShowError(const std::string& text);
  void Inform(const std::string& text);
  // False once the user wants the window closed: questions are then answered
  // with Cancel instead of being asked.
  bool MayAsk() const noexcept { return !closeRequested_; }

  platform::Dialogs& dialogs_;
  QPointer<StatusPanel> statusText_;
  TRunState run_;
  bool runInProgress_ = false;
  bool closeRequested_ = false;
  bool closing_ = false;
  bool unattended_ = false;
};
