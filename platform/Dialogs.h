// The modal dialogs through which the program asks and tells the user, and
// the error box. The program shows them with Qt; tests answer them through
// the same interface.
#pragma once

#include <string>
#include <vector>

namespace platform {

class Secret;

class Dialogs {
public:
  virtual ~Dialogs() = default;

  // Caption "Information", information icon, one "OK" button.
  virtual void Information(const std::string& text) = 0;
  // Caption "Confirm", question icon, "OK" (default) and "Cancel"; Esc or
  // closing counts as Cancel. True for OK.
  virtual bool Confirm(const std::string& text) = 0;
  // Caption "Confirm", question icon, one button for each answer, in
  // order, named by what it does; byDefault is the default button, the
  // last answer the one that Esc or closing gives. Returns the index of
  // the answer.
  virtual int Choose(const std::string& text, const std::vector<std::string>& answers,
                     int byDefault) = 0;
  // Caption: the application title; no icon; one "OK" button.
  virtual void Message(const std::string& text) = 0;
  // Caption and prompt from the caller, one text field of at most 255
  // characters, "OK" and "Cancel". True for OK, with the text entered in value.
  virtual bool Input(const std::string& caption, const std::string& prompt, std::string& value) = 0;
  // Asks for a password: caption and prompt from the caller, one field that
  // shows no character typed, "OK" and "Cancel". True for OK, with the
  // password in value; nothing of it is kept anywhere else.
  virtual bool Password(const std::string& caption, const std::string& prompt, Secret& value) = 0;
  // The error box: caption the application title, error icon, the text as
  // ErrorBoxText gives it, one "OK" button.
  virtual void Error(const std::string& text) = 0;
};

// The text the error box shows: a full stop is appended unless the text is
// empty or already ends with a full stop or a character that sorts before it.
std::string ErrorBoxText(const std::string& text);

// Dialogs shown as modal Qt boxes, centred on the screen.
class QtDialogs final : public Dialogs {
public:
  explicit QtDialogs(std::string title) : title_(std::move(title)) {}

  void Information(const std::string& text) override;
  bool Confirm(const std::string& text) override;
  int Choose(const std::string& text, const std::vector<std::string>& answers,
             int byDefault) override;
  void Message(const std::string& text) override;
  bool Input(const std::string& caption, const std::string& prompt, std::string& value) override;
  bool Password(const std::string& caption, const std::string& prompt, Secret& value) override;
  void Error(const std::string& text) override;

private:
  std::string title_;
};

} // namespace platform
