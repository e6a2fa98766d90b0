// Dialogs answered by the test instead of the user. Every dialog is recorded
// with the caption and text the user would have seen.
#pragma once

#include "platform/Dialogs.h"
#include "platform/Secret.h"

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct DialogCall {
  std::string Kind; // Information, Confirm, Message, Input, Password or Error
  std::string Caption;
  std::string Text;
  // The answers of a Choose, in order.
  std::vector<std::string> Answers = {};
  friend bool operator==(const DialogCall&, const DialogCall&) = default;
};

class ScriptedDialogs final : public platform::Dialogs {
public:
  explicit ScriptedDialogs(std::string title = "Farnpost Vers.1.0") : title_(std::move(title)) {}

  std::vector<DialogCall> Calls;
  // The answer to every confirmation.
  bool ConfirmAnswer = true;
  // The answer to every Choose: the first that begins with this text;
  // empty, or a text none begins with: the default answer.
  std::string ChooseAnswer;
  // Answers to the input dialogs in turn; nullopt, or none left, is Cancel.
  std::deque<std::optional<std::string>> InputAnswers;
  // Answers to the password dialogs in turn; nullopt, or none left, is Cancel.
  std::deque<std::optional<std::string>> PasswordAnswers;
  // Called while each dialog is shown, before it is answered.
  std::function<void(const DialogCall&)> OnDialog;

  std::vector<std::string> Texts(const std::string& kind) const {
    std::vector<std::string> texts;
    for (const auto& call : Calls)
      if (call.Kind == kind) texts.push_back(call.Text);
    return texts;
  }

  void Information(const std::string& text) override { Show({"Information", "Information", text}); }
  bool Confirm(const std::string& text) override {
    Show({"Confirm", "Confirm", text});
    return ConfirmAnswer;
  }
  int Choose(const std::string& text, const std::vector<std::string>& answers,
             int byDefault) override {
    Show({"Choose", "Confirm", text, answers});
    for (std::size_t i = 0; i < answers.size(); ++i)
      if (!ChooseAnswer.empty() && answers[i].starts_with(ChooseAnswer)) return static_cast<int>(i);
    return byDefault;
  }
  void Message(const std::string& text) override { Show({"Message", title_, text}); }
  bool Input(const std::string& caption, const std::string& prompt, std::string& value) override {
    Show({"Input", caption, prompt});
    if (InputAnswers.empty()) return false;
    auto answer = InputAnswers.front();
    InputAnswers.pop_front();
    if (!answer) return false;
    value = answer->substr(0, 255);
    return true;
  }
  bool Password(const std::string& caption, const std::string& prompt,
                platform::Secret& value) override {
    Show({"Password", caption, prompt});
    if (PasswordAnswers.empty()) return false;
    auto answer = PasswordAnswers.front();
    PasswordAnswers.pop_front();
    if (!answer) return false;
    value = platform::Secret(*answer);
    return true;
  }
  void Error(const std::string& text) override {
    Show({"Error", title_, platform::ErrorBoxText(text)});
  }

private:
  void Show(DialogCall call) {
    Calls.push_back(call);
    if (OnDialog) OnDialog(Calls.back());
  }

  std::string title_;
};
