// A mail as it will go out, in a window of its own: its header lines, its
// text and its files with their types and sizes on one tab, and the whole
// message as the server stores it on the other. It reads the composed
// message, as the run would send it; nothing here composes.
#pragma once

#include <QCoreApplication>
#include <QDialog>
#include <string>

class QPlainTextEdit;
class QTreeWidget;

// A mail as it will go out: its header lines, its text and its files with
// their types and sizes, and the whole message as the server stores it.
class MailWindow final : public QDialog {
  Q_DECLARE_TR_FUNCTIONS(MailWindow)

public:
  MailWindow(QWidget* parent, int number, const std::string& recipient, std::string message);
  // The message as composed, byte for byte.
  const std::string& Message() const noexcept { return message_; }
  QPlainTextEdit* Headers;
  QPlainTextEdit* Text;
  QTreeWidget* Attachments;
  QPlainTextEdit* Source;

private:
  std::string message_;
};
