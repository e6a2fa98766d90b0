/*
 * Reads and answers the program's modal dialogs from a 5 ms timer. Poll takes the active modal
 * widget, skips the one already answered, records its look through Read, hands the look to
 * OnShown, then answers it with the next queued DialogAnswer. Read, FindButton and Answer use the
 * QMessageBox interface where they can. Otherwise they search the dialog's children for a QLabel,
 * a QLineEdit and a QDialogButtonBox. Nothing happens unless the Qt event loop runs.
 */
#include "tests/app/RealDialogs.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialogButtonBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <cstdlib>

namespace {

std::string ButtonText(const QAbstractButton* button) {
  // "&Cancel" gives "Cancel"; a null button gives an empty text, as for a box with no default
  // button.
  return button ? button->text().remove('&').toStdString() : std::string();
}

std::string IconName(QMessageBox::Icon icon) {
  switch (icon) {
  case QMessageBox::Information:
    return "Information";
  case QMessageBox::Question:
    return "Question";
  case QMessageBox::Warning:
    return "Warning";
  case QMessageBox::Critical:
    return "Critical";
  default:
    // NoIcon and any other value give the empty text.
    return "";
  }
}

DialogLook Read(QWidget& dialog) {
  DialogLook look;
  look.Caption = dialog.windowTitle().toStdString();
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  // A box may still grow by a few pixels once shown.
  const QPoint offset = dialog.frameGeometry().center() - screen.center();
  // An offset of (4, -6) counts as centred; (7, 0) does not.
  look.Centred = std::abs(offset.x()) <= 6 && std::abs(offset.y()) <= 6;
  // A message box takes its text, icon and buttons from its own interface and returns early, so
  // MaxLength stays -1.
  if (auto* box = qobject_cast<QMessageBox*>(&dialog)) {
    look.Text = box->text().toStdString();
    look.Icon = IconName(box->icon());
    for (const QAbstractButton* button : box->buttons())
      look.Buttons.push_back(ButtonText(button));
    look.DefaultButton = ButtonText(box->defaultButton());
    look.EscapeButton = ButtonText(box->escapeButton());
    return look;
  }
  if (const auto* prompt = dialog.findChild<QLabel*>()) look.Text = prompt->text().toStdString();
  if (const auto* field = dialog.findChild<QLineEdit*>()) {
    look.MaxLength = field->maxLength();
    look.FieldText = field->text().toStdString();
  }
  if (const auto* buttons = dialog.findChild<QDialogButtonBox*>()) {
    for (QAbstractButton* button : buttons->buttons()) {
      look.Buttons.push_back(ButtonText(button));
      // Only a QPushButton can be the default, and EscapeButton stays empty for these dialogs.
      if (const auto* push = qobject_cast<QPushButton*>(button); push && push->isDefault())
        look.DefaultButton = ButtonText(button);
    }
  }
  return look;
}

// Returns null when the dialog has neither button, and Answer then closes the dialog instead.
QAbstractButton* FindButton(QWidget& dialog, bool ok) {
  if (auto* box = qobject_cast<QMessageBox*>(&dialog))
    return box->button(ok ? QMessageBox::Ok : QMessageBox::Cancel);
  if (auto* buttons = dialog.findChild<QDialogButtonBox*>())
    return buttons->button(ok ? QDialogButtonBox::Ok : QDialogButtonBox::Cancel);
  return nullptr;
}

void Answer(QWidget& dialog, const DialogAnswer& answer) {
  if (auto* field = dialog.findChild<QLineEdit*>(); field && !answer.Typed.empty())
    field->insert(QString::fromStdString(answer.Typed)); // as typed: the limit applies
  switch (answer.How) {
  case DialogAnswer::Ok:
  case DialogAnswer::Cancel:
    if (QAbstractButton* button = FindButton(dialog, answer.How == DialogAnswer::Ok))
      button->click();
    else
      dialog.close();
    return;
  case DialogAnswer::Escape:
  case DialogAnswer::Enter: {
    QKeyEvent press(QEvent::KeyPress,
                    answer.How == DialogAnswer::Enter ? Qt::Key_Return : Qt::Key_Escape,
                    Qt::NoModifier);
    // sendEvent delivers the key at once, so the dialog's own key handling decides what Return or
    // Escape does.
    QApplication::sendEvent(&dialog, &press);
    return;
  }
  case DialogAnswer::Press:
    // The first descendant button whose unmarked text matches is clicked; with no match, the
    // dialog is closed.
    for (QAbstractButton* button : dialog.findChildren<QAbstractButton*>())
      if (ButtonText(button) == answer.Button) {
        button->click();
        return;
      }
    dialog.close();
    return;
  case DialogAnswer::Close:
    dialog.close();
    return;
  }
}

} // namespace

void PrintTo(const DialogLook& look, std::ostream* out) {
  *out << "{caption \"" << look.Caption << "\", text \"" << look.Text << "\", icon \"" << look.Icon
       << "\", buttons";
  for (const auto& button : look.Buttons)
    *out << " \"" << button << "\"";
  *out << ", default \"" << look.DefaultButton << "\", escape \"" << look.EscapeButton
       << "\", field " << look.MaxLength << " \"" << look.FieldText << "\", "
       << (look.Centred ? "centred" : "not centred") << "}";
}

RealDialogs::RealDialogs() {
  // The timer fires only while an event loop runs, for instance the one a modal dialog runs.
  QObject::connect(&poll_, &QTimer::timeout, [this] { Poll(); });
  poll_.start(5);
}

void RealDialogs::Poll() {
  QWidget* dialog = QApplication::activeModalWidget();
  // answered_ becomes null once its dialog is destroyed. A dialog still up after its answer is not
  // read a second time, and a hidden one waits until it shows.
  if (!dialog || dialog == answered_ || !dialog->isVisible()) return;
  answered_ = dialog;
  Shown.push_back(Read(*dialog));
  if (OnShown) OnShown(Shown.back());
  DialogAnswer answer;
  // With the queue empty, the default DialogAnswer stands, which is Ok.
  if (!Answers.empty()) {
    answer = Answers.front();
    Answers.pop_front();
  }
  Answer(*dialog, answer);
}
