/*
 * Each dialog is a modal Qt box built on the stack, sized and centred on the primary screen, then
 * run with exec, and its result is turned back into the interface's terms. Text goes to and from
 * Qt in the local 8-bit encoding. The password goes into the Secret as UTF-8, and the copies made
 * on the way are wiped.
 */
#include "platform/Dialogs.h"

#include "platform/Secret.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

namespace platform {

namespace {

// Input converts the entered text back with toLocal8Bit, so text comes back in the same encoding
// it went out in.
QString ToQt(const std::string& text) {
  return QString::fromLocal8Bit(text.data(), text.size());
}

void CentreOnScreen(QWidget& box) {
  // The size must be final before the frame is centred, or the centre would be taken from the
  // box's default size.
  box.adjustSize();
  // With no primary screen the box stays where Qt places it.
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect frame = box.frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    box.move(frame.topLeft());
  }
}

// For standard buttons, exec returns the StandardButton clicked, and Esc or closing gives
// escapeButton. This is how Confirm reads Cancel.
int ShowBox(QMessageBox::Icon icon, const std::string& caption, const std::string& text,
            QMessageBox::StandardButtons buttons, QMessageBox::StandardButton defaultButton,
            QMessageBox::StandardButton escapeButton) {
  QMessageBox box(icon, ToQt(caption), ToQt(text), buttons);
  box.setDefaultButton(defaultButton);
  box.setEscapeButton(escapeButton);
  CentreOnScreen(box);
  return box.exec();
}

} // namespace

std::string ErrorBoxText(const std::string& text) {
  // "Disk full" becomes "Disk full."; "Done!" stays, since '!' sorts before '.'; "Why?" becomes
  // "Why?.". The unsigned cast makes bytes from 0x80 up, as in UTF-8, sort after '.', so such text
  // gets a full stop.
  if (text.empty() || static_cast<unsigned char>(text.back()) <= '.') return text;
  return text + ".";
}

void QtDialogs::Information(const std::string& text) {
  ShowBox(QMessageBox::Information, "Information", text, QMessageBox::Ok, QMessageBox::Ok,
          QMessageBox::Ok);
}

bool QtDialogs::Confirm(const std::string& text) {
  return ShowBox(QMessageBox::Question, "Confirm", text, QMessageBox::Ok | QMessageBox::Cancel,
                 QMessageBox::Ok, QMessageBox::Cancel) == QMessageBox::Ok;
}

int QtDialogs::Choose(const std::string& text, const std::vector<std::string>& answers,
                      int byDefault) {
  QMessageBox box(QMessageBox::Question, "Confirm", ToQt(text));
  std::vector<QPushButton*> buttons;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    // The last answer sends nothing: Qt places it as a rejecting button.
    const auto role = i + 1 == answers.size() ? QMessageBox::RejectRole : QMessageBox::AcceptRole;
    buttons.push_back(box.addButton(ToQt(answers[i]), role));
  }
  // With no answers nothing is shown.
  if (buttons.empty()) return -1;
  // A byDefault out of range leaves Qt's own default button.
  if (byDefault >= 0 && byDefault < static_cast<int>(buttons.size()))
    box.setDefaultButton(buttons[static_cast<std::size_t>(byDefault)]);
  box.setEscapeButton(buttons.back());
  CentreOnScreen(box);
  box.exec();
  for (std::size_t i = 0; i < buttons.size(); ++i)
    if (box.clickedButton() == buttons[i]) return static_cast<int>(i);
  // A box closed without a matched click counts as the last answer, the same one Esc gives.
  return static_cast<int>(buttons.size()) - 1;
}

void QtDialogs::Message(const std::string& text) {
  ShowBox(QMessageBox::NoIcon, title_, text, QMessageBox::Ok, QMessageBox::Ok, QMessageBox::Ok);
}

bool QtDialogs::Input(const std::string& caption, const std::string& prompt, std::string& value) {
  QDialog dialog;
  dialog.setWindowTitle(ToQt(caption));
  auto* layout = new QVBoxLayout(&dialog); // owned by the dialog, as are the widgets below
  layout->addWidget(new QLabel(ToQt(prompt), &dialog));
  auto* field = new QLineEdit(ToQt(value), &dialog);
  field->setMaxLength(255);
  layout->addWidget(field);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  layout->addWidget(buttons);
  CentreOnScreen(dialog);
  if (dialog.exec() != QDialog::Accepted) return false;
  // The counterpart of ToQt, so the value comes back in the encoding it was given in.
  const QByteArray entered = field->text().toLocal8Bit();
  value.assign(entered.constData(), static_cast<std::size_t>(entered.size()));
  return true;
}

bool QtDialogs::Password(const std::string& caption, const std::string& prompt, Secret& value) {
  QDialog dialog;
  dialog.setWindowTitle(ToQt(caption));
  auto* layout = new QVBoxLayout(&dialog); // owned by the dialog, as are the widgets below
  layout->addWidget(new QLabel(ToQt(prompt), &dialog));
  auto* field = new QLineEdit(&dialog);
  field->setObjectName("password");
  field->setEchoMode(QLineEdit::Password);
  // No input method or completion may see what is typed.
  field->setAttribute(Qt::WA_InputMethodEnabled, false);
  field->setMaxLength(1024);
  layout->addWidget(field);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  layout->addWidget(buttons);
  CentreOnScreen(dialog);
  const bool accepted = dialog.exec() == QDialog::Accepted;
  if (accepted) {
    QString text = field->text();
    QByteArray bytes = text.toUtf8();
    // Cleared first, so value holds only this entry.
    value.Clear();
    value.Append(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    // The copies made here are wiped; the field's own goes with the dialog.
    Wipe(bytes.data(), static_cast<std::size_t>(bytes.size()));
    Wipe(text.data(), static_cast<std::size_t>(text.size()) * sizeof(QChar));
  }
  // Runs on OK and on Cancel, so the field's text is emptied before the dialog goes.
  field->clear();
  return accepted;
}

void QtDialogs::Error(const std::string& text) {
  // Unlike the other boxes, the text is passed through ErrorBoxText first.
  ShowBox(QMessageBox::Critical, title_, ErrorBoxText(text), QMessageBox::Ok, QMessageBox::Ok,
          QMessageBox::Ok);
}

} // namespace platform
