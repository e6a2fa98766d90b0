// The real Qt dialogs and the real window, read the way the user sees them:
// captions, texts, icons, buttons, the default and escape buttons, the input
// field's limit, and what each answer returns.
#include "platform/Dialogs.h"

#include "app/Unit_SMTP.h"
#include "platform/EventLoop.h"
#include "tests/app/RealDialogs.h"
#include "tests/support/TempDir.h"

#include <QPushButton>
#include <QTabWidget>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>

namespace {

using Lines = std::vector<std::string>;

// Each case builds its own QtDialogs with the application title, so no state carries over from one
// case to the next.
platform::QtDialogs Boxes() {
  return platform::QtDialogs(ApplicationTitle);
}

TEST(QtDialogsTest, EachKindShowsItsCaptionIconAndButtons) {
  // A case names a kind, a call that shows one dialog of it, and the look it must have; Input
  // alone has the limit 255 where the others have -1, and no escape button.
  const struct {
    const char* kind;
    std::function<void(platform::Dialogs&)> show;
    DialogLook look;
  } cases[] = {
      {"Information",
       [](platform::Dialogs& d) { d.Information("Input/Output Error 2 opening Input File"); },
       {"Information",
        "Input/Output Error 2 opening Input File",
        "Information",
        {"OK"},
        "OK",
        "OK",
        -1,
        "",
        true}},
      {"Confirm",
       [](platform::Dialogs& d) { d.Confirm("Connection Required. Connect?"); },
       {"Confirm",
        "Connection Required. Connect?",
        "Question",
        {"OK", "Cancel"},
        "OK",
        "Cancel",
        -1,
        "",
        true}},
      {"Message",
       [](platform::Dialogs& d) { d.Message("Header Incomplete."); },
       {"Farnpost Vers.1.0", "Header Incomplete.", "", {"OK"}, "OK", "OK", -1, "", true}},
      {"Error",
       [](platform::Dialogs& d) { d.Error("'' is not a valid integer value"); },
       {"Farnpost Vers.1.0",
        "'' is not a valid integer value.",
        "Critical",
        {"OK"},
        "OK",
        "OK",
        -1,
        "",
        true}},
      {"Input",
       [](platform::Dialogs& d) {
         // The field starts empty, as the program passes it.
         std::string host;
         d.Input("Invalid Host!", "Specify a new host:", host);
       },
       {"Invalid Host!", "Specify a new host:", "", {"OK", "Cancel"}, "OK", "", 255, "", true}},
  };
  // A fresh RealDialogs per case, so Shown holds only the dialogs of that case.
  for (const auto& c : cases) {
    auto boxes = Boxes();
    RealDialogs real;
    c.show(boxes);
    // ASSERT stops the test here, since Shown[0] would be read out of range when no dialog was
    // shown.
    ASSERT_EQ(real.Shown.size(), 1u) << c.kind;
    EXPECT_EQ(real.Shown[0], c.look) << c.kind;
  }
}

// Confirm returns true only for OK; Cancel, Esc and closing the box all read as false.
TEST(QtDialogsTest, AnswersReachTheCaller) {
  using A = DialogAnswer;
  const struct {
    const char* name;
    A answer;
    bool confirmed;
  } confirms[] = {
      {"OK", {A::Ok}, true},
      {"Cancel", {A::Cancel}, false},
      {"Esc", {A::Escape}, false},
      {"closed", {A::Close}, false},
  };
  for (const auto& c : confirms) {
    auto boxes = Boxes();
    RealDialogs real;
    // One scripted answer per dialog the call is expected to show.
    real.Answers = {c.answer};
    EXPECT_EQ(boxes.Confirm("Connection Required. Connect?"), c.confirmed) << c.name;
    EXPECT_EQ(real.Shown.size(), 1u) << c.name;
  }

  // The 300 typed characters are cut to the field's limit: only the first 255 come back.
  const std::string long300(300, 'h');
  // The field starts with the value passed in (the program passes an empty one).
  const struct {
    const char* name;
    std::string before;
    A answer;
    bool accepted;
    std::string value;
  } inputs[] = {
      {"OK with a host", "", {A::Ok, "mail.example.org"}, true, "mail.example.org"},
      {"OK with nothing typed", "", {A::Ok}, true, ""},
      {"OK after 300 characters", "", {A::Ok, long300}, true, long300.substr(0, 255)},
      {"OK after a prefilled text", "mail", {A::Ok, ".example.org"}, true, "mail.example.org"},
      {"Cancel", "before", {A::Cancel, "mail.example.org"}, false, "before"},
      {"Esc", "before", {A::Escape, "mail.example.org"}, false, "before"},
  };
  // Cancel and Esc leave the caller's value as it was before, even though text was typed into the
  // field.
  for (const auto& c : inputs) {
    auto boxes = Boxes();
    RealDialogs real;
    real.Answers = {c.answer};
    std::string value = c.before;
    EXPECT_EQ(boxes.Input("Invalid Host!", "Specify a new host:", value), c.accepted) << c.name;
    EXPECT_EQ(value, c.value) << c.name;
    EXPECT_EQ(real.Shown.size(), 1u) << c.name;
  }

  // The message boxes return on OK, on Esc and when closed.
  for (const A& answer : {A{A::Ok}, A{A::Escape}, A{A::Close}}) {
    auto boxes = Boxes();
    RealDialogs real;
    // One answer for each of the three boxes; each box must return on its answer for Shown to
    // reach three.
    real.Answers = {answer, answer, answer};
    boxes.Information("i");
    boxes.Message("m");
    boxes.Error("e");
    EXPECT_EQ(real.Shown.size(), 3u);
  }
}

// Moves into a temporary folder for the window's files and returns to the saved directory
// afterwards.
class RealWindowTest : public testing::Test {
protected:
  // saved_ is set in the initializer, before the body changes the directory.
  RealWindowTest() : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir.Path());
  }
  ~RealWindowTest() override { std::filesystem::current_path(saved_); }

  TempDir dir;

private:
  std::filesystem::path saved_;
};

TEST_F(RealWindowTest, CaptionsAndTheDialogsOfARunThatCannotStart) {
  // The real Qt dialogs, not scripted ones, so the looks are read as the user would see them.
  platform::QtDialogs boxes(ApplicationTitle);
  TForm1 form(boxes);
  form.show();
  EXPECT_EQ(form.windowTitle().toStdString(), "Farnpost");
  EXPECT_EQ(form.windowIconText().toStdString(), "Farnpost Vers.1.0");
  ASSERT_EQ(form.PageControl1->count(), 1);
  EXPECT_EQ(form.PageControl1->tabText(0).toStdString(), "Mail Distribution");
  EXPECT_EQ(form.Button1->text().toStdString(), "Start!");
  EXPECT_EQ(form.StatusText(), "");

  RealDialogs real;
  // The fresh folder holds no Farnpost.IN, so this click ends in the Information dialog with I/O
  // error 2.
  form.Button1->click();                         // no control file
  // An empty second line leaves the port text empty, which the Error dialog quotes as ''.
  dir.Write("Farnpost.IN", "127.0.0.1\r\n\r\n"); // an empty port line
  form.Button1->click();
  ASSERT_TRUE(form.close());

  const auto information = [](const std::string& text) {
    return DialogLook{"Information", text, "Information", {"OK"}, "OK", "OK", -1, "", true};
  };
  // The close finds both files open and asks nothing.
  ASSERT_EQ(real.Shown.size(), 2u);
  EXPECT_EQ(real.Shown[0], information("Input/Output Error 2 opening Input File"));
  // The Error dialog adds the full stop and shows the Critical icon with a single OK button.
  EXPECT_EQ(real.Shown[1], (DialogLook{"Farnpost Vers.1.0",
                                       "'' is not a valid integer value.",
                                       "Critical",
                                       {"OK"},
                                       "OK",
                                       "OK",
                                       -1,
                                       "",
                                       true}));
}

} // namespace
