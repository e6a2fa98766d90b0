// The main window: the "Start!" button and the status bar. It drives the
// distribution run (DistributionRun) and is its front end: the run's
// questions become dialogs, its status texts the status bar's text.
//
// Everything runs on the window's thread. The component's waits keep the
// window's messages flowing, so clicks, close requests and the run's
// dialogs are handled while a run waits for the server.
#pragma once

#include "app/run/DistributionRun.h"
#include "platform/Dialogs.h"

#include <QMainWindow>
#include <QPointer>
#include <memory>
#include <string>

class QPushButton;
class QStatusBar;
class QTabWidget;

inline constexpr const char* ApplicationTitle = "Farnpost Vers.1.0";

class StatusPanel;
class MailingView;

class TForm1 : public QMainWindow, private RunFrontEnd {
public:
  explicit TForm1(platform::Dialogs& dialogs);
  ~TForm1() override;

  QTabWidget* PageControl1;
  QWidget* TabSheet1;
  // The distribution run, with the SMTP component it owns; KVSMTP1 is that
  // component.
  std::unique_ptr<DistributionRun> Run;
  TKVSMTP* KVSMTP1;
  QPushButton* Button1;
  QStatusBar* StatusBar1;
  // The mailing on the page: its mails, their states, their files.
  MailingView* MailingPage;

  // The window's close request: the run's close sequence. Leaves CanClose true.
  void FormCloseQuery(TObject* Sender, bool& CanClose);
  // The click of "Start!": one distribution run.
  void Button1Click(TObject* Sender);

  // A close request from outside (a termination signal): an open dialog is
  // cancelled, the close sequence runs and no further dialog is shown.
  void CloseForTermination();

  // The status bar's single text.
  std::string StatusText() const;
  bool RunInProgress() const noexcept { return Run->InProgress(); }

protected:
  void closeEvent(QCloseEvent* event) override;

private:
  // The run's questions and status, as dialogs and the status bar.
  void Information(const std::string& text) override;
  bool Confirm(const std::string& text) override;
  int Choose(const std::string& text, const std::vector<std::string>& answers,
             int byDefault) override;
  void Message(const std::string& text) override;
  bool Input(const std::string& caption, const std::string& prompt, std::string& value) override;
  void Status(const std::string& text) override;
  void Error(const std::string& text) override;
  bool AsksForPasswords() const override { return true; }
  bool Password(const std::string& prompt, platform::Secret& value) override;
  // The run's mails, for the page's list.
  void MailingChecked(const mailingcheck::Report& report) override;
  void MailStarting(int number, const std::string& recipient) override;
  void Progress(int64_t sent, int64_t total) override;
  void MailIdentified(int number, const std::string& messageId) override;
  void MailEnded(int number, const std::string& recipient, bool sent,
                 const std::string& failure) override;
  void MailNotSent(int number, const std::string& recipient, const std::string& reason) override;
  void MailUnknown(int number, const std::string& recipient, const std::string& text) override;
  void MailPassedOver(int number, const std::string& recipient, bool accepted,
                      const std::string& text) override;
  void MailDeferred(int number, const std::string& recipient, const std::string& reason, int retry,
                    int retries, uint32_t waitSeconds) override;

  // Runs a window handler; what escapes it goes to the error box.
  template <typename Handler> void Guarded(Handler&& handler);
  void ShowError(const std::string& text);

  platform::Dialogs& dialogs_;
  QPointer<StatusPanel> statusText_;
  bool unattended_ = false;
};
