#include "app/window/Unit_SMTP.h"

#include "app/window/MailingView.h"
#include "platform/EventLoop.h"
#include "platform/Exceptions.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFile>
#include <QPainter>
#include <QPushButton>
#include <QStatusBar>
#include <QStyle>
#include <QTabWidget>
#include <QTimer>
#include <cstdio>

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
  // The application title names the program where the window is shown
  // minimised (task bar, icon), while the caption stays "Farnpost".
  setWindowIconText(ApplicationTitle);
  move(295, 172);
  resize(427, 269);

  PageControl1 = new QTabWidget(this); // Qt parents own the widgets
  TabSheet1 = new QWidget(PageControl1);
  PageControl1->addTab(TabSheet1, "Mail Distribution");
  setCentralWidget(PageControl1);

  Run = std::make_unique<DistributionRun>(static_cast<RunFrontEnd&>(*this));
  KVSMTP1 = Run->KVSMTP1.get();

  Button1 = new QPushButton("Start!", TabSheet1);
  Button1->setGeometry(168, 62, 75, 25);
  // Where the run will look, without changing what the window shows.
  Button1->setToolTip("Sends the mails listed in " +
                      QFile::decodeName(QByteArray::fromStdString(controlfile::FullPath())));
  connect(Button1, &QPushButton::clicked, this,
          [this] { Guarded([this] { Button1Click(nullptr); }); });

  MailingPage = new MailingView(TabSheet1, Button1, *Run);

  StatusBar1 = new QStatusBar(this);
  StatusBar1->setSizeGripEnabled(true);
  statusText_ = new StatusPanel(StatusBar1);
  StatusBar1->addWidget(statusText_, 1);
  setStatusBar(StatusBar1);

  // What escapes a timer's handler has no window handler around it: the
  // application's default handling shows it in the error box.
  platform::SetExceptionHandler([this](const std::exception& error) {
    const auto* own = dynamic_cast<const Exception*>(&error);
    ShowError(own ? own->Message() : std::string(error.what()));
  });
}

TForm1::~TForm1() {
  platform::SetExceptionHandler(nullptr);
  // The component goes first, while the status bar its last events may
  // reach still exists.
  Run.reset();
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

void TForm1::CloseForTermination() {
  unattended_ = true;
  Run->SetUnattended();
  // An open dialog is answered as if the user had cancelled it.
  if (QWidget* modal = QApplication::activeModalWidget()) modal->close();
  close();
}

std::string TForm1::StatusText() const {
  return statusText_ ? statusText_->Text() : std::string();
}

// --- The run's front end -----------------------------------------------------

void TForm1::Information(const std::string& text) {
  if (unattended_) {
    std::fprintf(stderr, "Farnpost: %s\n", text.c_str());
    return;
  }
  dialogs_.Information(text);
}

bool TForm1::Confirm(const std::string& text) {
  return dialogs_.Confirm(text);
}

int TForm1::Choose(const std::string& text, const std::vector<std::string>& answers,
                   int byDefault) {
  // Under a termination signal nobody answers: the answer that sends nothing.
  if (unattended_) return static_cast<int>(answers.size()) - 1;
  return dialogs_.Choose(text, answers, byDefault);
}

void TForm1::Message(const std::string& text) {
  dialogs_.Message(text);
}

bool TForm1::Input(const std::string& caption, const std::string& prompt, std::string& value) {
  return dialogs_.Input(caption, prompt, value);
}

void TForm1::Error(const std::string& text) {
  ShowError(text);
}

bool TForm1::Password(const std::string& prompt, platform::Secret& value) {
  if (unattended_) return false;
  return dialogs_.Password("Password", prompt, value);
}

void TForm1::Status(const std::string& text) {
  // The handlers of a connection's end still report while the window is
  // being taken down; the status bar may be gone by then.
  if (statusText_) statusText_->SetText(text);
}

void TForm1::MailingChecked(const mailingcheck::Report& report) {
  MailingPage->RunChecked(report);
}

void TForm1::MailStarting(int number, const std::string&) {
  MailingPage->Model.Starting(number);
}

void TForm1::Progress(int64_t sent, int64_t total) {
  MailingPage->Model.Progress(sent, total);
}

void TForm1::MailIdentified(int number, const std::string& messageId) {
  MailingPage->Model.Identified(number, messageId);
}

void TForm1::MailEnded(int number, const std::string&, bool sent, const std::string& failure) {
  MailingPage->Model.Ended(number, sent, failure);
}

void TForm1::MailNotSent(int number, const std::string&, const std::string& reason) {
  MailingPage->Model.NotSent(number, reason);
}

void TForm1::MailUnknown(int number, const std::string&, const std::string& text) {
  MailingPage->Model.Unknown(number, text);
}

void TForm1::MailPassedOver(int number, const std::string&, bool accepted,
                            const std::string& text) {
  MailingPage->Model.PassedOver(number, accepted, text);
}

void TForm1::MailDeferred(int number, const std::string&, const std::string& reason, int, int,
                          uint32_t waitSeconds) {
  MailingPage->Model.Deferred(number, reason, waitSeconds);
}

// --- The run and the close sequence -------------------------------------------

void TForm1::Button1Click(TObject*) {
  // Only the run that starts here carries out a close request that came
  // while it was in progress; a nested click leaves that to it.
  const bool starts = !Run->InProgress() && !Run->Closing();
  struct RunEnd {
    TForm1& form;
    bool starts;
    ~RunEnd() {
      if (starts) form.MailingPage->RunEnded();
      if (starts && form.Run->CloseRequested())
        QTimer::singleShot(0, &form, [f = &form] { f->close(); });
    }
  } runEnd{*this, starts};
  Run->Button1Click();
}

void TForm1::closeEvent(QCloseEvent* event) {
  if (Run->InProgress() || Run->Closing()) {
    // End the wait in progress; the run finishes with its failure lines and
    // then asks to close again.
    Run->RequestClose();
    event->ignore();
    return;
  }
  bool canClose = false;
  Guarded([&] { FormCloseQuery(nullptr, canClose); });
  // A termination signal came while a close by the user failed: the close
  // goes on, now without questions, and ends.
  if (!canClose && unattended_) Guarded([&] { FormCloseQuery(nullptr, canClose); });
  if (canClose) {
    event->accept();
    return;
  }
  // The close failed and was reported; the window goes on as before.
  Run->ForgetCloseRequest();
  event->ignore();
}

void TForm1::FormCloseQuery(TObject*, bool& CanClose) {
  Run->FormCloseQuery(CanClose);
}
