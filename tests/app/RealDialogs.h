// The program's real Qt dialogs, read and answered by a test: every modal
// dialog that opens is read (caption, text, icon, buttons, default and
// escape button, the input field) and then answered as a user would.
#pragma once

#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <deque>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

struct DialogLook {
  std::string Caption;
  // The message, or the input dialog's prompt.
  std::string Text;
  // Information, Question, Critical or none.
  std::string Icon;
  // The buttons' texts, without their shortcut marks, in the order shown.
  std::vector<std::string> Buttons;
  std::string DefaultButton;
  std::string EscapeButton;
  // The input dialog's field: its limit (-1 without a field) and its text.
  int MaxLength = -1;
  std::string FieldText;
  // The dialog's centre lies on the screen's centre.
  bool Centred = false;
  friend bool operator==(const DialogLook&, const DialogLook&) = default;
};

void PrintTo(const DialogLook& look, std::ostream* out);

struct DialogAnswer {
  // Press: the button whose text is Button; Enter: the Return key.
  enum Kind { Ok, Cancel, Escape, Close, Press, Enter } How = Ok;
  // Typed into the input field before the answer.
  std::string Typed;
  // The text of the button that Press presses.
  std::string Button;
};

class RealDialogs {
public:
  RealDialogs();

  // The answers to the dialogs in the order they open; Ok when none is left.
  std::deque<DialogAnswer> Answers;
  // What every dialog showed, in order.
  std::vector<DialogLook> Shown;
  // Called with each dialog's look while it is shown, before it is answered.
  std::function<void(const DialogLook&)> OnShown;

private:
  void Poll();

  QTimer poll_;
  QPointer<QWidget> answered_;
};
