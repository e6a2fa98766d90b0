// The real Qt dialogs and the real window, read the way the user sees them:
// captions, texts, icons, buttons, the default and escape buttons, the input
// field's limit, and what each answer returns.
#include "platform/Dialogs.h"

#include "app/window/Unit_SMTP.h"
#include "platform/EventLoop.h"
#include "tests/app/RealDialogs.h"
#include "tests/support/FakeSmtpServer.h"
#include "tests/support/SmtpSink.h"
#include "tests/support/TempDir.h"

#include <QPushButton>
#include <QTabWidget>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <utility>

namespace {

using Lines = std::vector<std::string>;

bool PumpUntil(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done() && std::chrono::steady_clock::now() < end)
    platform::WaitTurn();
  return done();
}

platform::QtDialogs Boxes() {
  return platform::QtDialogs(ApplicationTitle);
}

TEST(QtDialogsTest, EachKindShowsItsCaptionIconAndButtons) {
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
         std::string host;
         d.Input("Invalid Host!", "Specify a new host:", host);
       },
       {"Invalid Host!", "Specify a new host:", "", {"OK", "Cancel"}, "OK", "", 255, "", true}},
  };
  for (const auto& c : cases) {
    auto boxes = Boxes();
    RealDialogs real;
    c.show(boxes);
    ASSERT_EQ(real.Shown.size(), 1u) << c.kind;
    EXPECT_EQ(real.Shown[0], c.look) << c.kind;
  }
}

// The question about an earlier run: a button for each answer, named by
// what it does; Enter gives the default, Esc and a close the last answer,
// which sends nothing.
TEST(QtDialogsTest, AChoiceNamesEachAnswerAndEscapeSendsNothing) {
  using A = DialogAnswer;
  const std::vector<std::string> answers = {"Send the 3 not yet accepted", "Send all 6 again",
                                            "Cancel"};
  const struct {
    const char* name;
    A answer;
    int chosen;
  } cases[] = {
      {"Enter", {A::Enter}, 0},
      {"the second button", {A::Press, "", "Send all 6 again"}, 1},
      {"the third button", {A::Press, "", "Cancel"}, 2},
      {"Esc", {A::Escape}, 2},
      {"closed", {A::Close}, 2},
  };
  for (const auto& c : cases) {
    auto boxes = Boxes();
    RealDialogs real;
    real.Answers = {c.answer};
    EXPECT_EQ(boxes.Choose("The run of ... did not finish.", answers, 0), c.chosen) << c.name;
    ASSERT_EQ(real.Shown.size(), 1u) << c.name;
    const DialogLook& look = real.Shown[0];
    EXPECT_EQ(look.Caption, "Confirm");
    EXPECT_EQ(look.Icon, "Question");
    EXPECT_EQ(look.Text, "The run of ... did not finish.");
    std::vector<std::string> buttons = look.Buttons;
    std::sort(buttons.begin(), buttons.end());
    std::vector<std::string> sorted = answers;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(buttons, sorted);
    EXPECT_EQ(look.DefaultButton, "Send the 3 not yet accepted");
    EXPECT_EQ(look.EscapeButton, "Cancel");
    EXPECT_TRUE(look.Centred);
  }
  // Sending all again is never the default where it is the only way on.
  auto boxes = Boxes();
  RealDialogs real;
  real.Answers = {{A::Enter}};
  EXPECT_EQ(boxes.Choose("All sent.", {"Send all 6 again", "Cancel"}, 1), 1);
  ASSERT_EQ(real.Shown.size(), 1u);
  EXPECT_EQ(real.Shown[0].DefaultButton, "Cancel");
}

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
    real.Answers = {c.answer};
    EXPECT_EQ(boxes.Confirm("Connection Required. Connect?"), c.confirmed) << c.name;
    EXPECT_EQ(real.Shown.size(), 1u) << c.name;
  }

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
    real.Answers = {answer, answer, answer};
    boxes.Information("i");
    boxes.Message("m");
    boxes.Error("e");
    EXPECT_EQ(real.Shown.size(), 3u);
  }
}

class RealWindowTest : public testing::Test {
protected:
  RealWindowTest() : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir.Path());
  }
  ~RealWindowTest() override { std::filesystem::current_path(saved_); }

  TempDir dir;

private:
  std::filesystem::path saved_;
};

TEST_F(RealWindowTest, CaptionsAndTheDialogsOfARunThatCannotStart) {
  platform::QtDialogs boxes(ApplicationTitle);
  TForm1 form(boxes);
  form.show();
  EXPECT_EQ(form.windowTitle().toStdString(), "Farnpost");
  EXPECT_EQ(form.windowIconText().toStdString(), "Farnpost Vers.1.0");
  ASSERT_EQ(form.PageControl1->count(), 1);
  EXPECT_EQ(form.PageControl1->tabText(0).toStdString(), "Mail Distribution");
  EXPECT_EQ(form.Button1->text().toStdString(), "Start!");
  EXPECT_EQ(form.StatusText(), "");
  // Where a run will look is told without changing what the window shows.
  EXPECT_EQ(form.Button1->toolTip().toStdString(),
            "Sends the mails listed in " + dir.File("Farnpost.IN"));

  RealDialogs real;
  form.Button1->click();                         // no control file
  dir.Write("Farnpost.IN", "127.0.0.1\r\n\r\n"); // an empty port line
  form.Button1->click();
  ASSERT_TRUE(form.close());

  const auto information = [](const std::string& text) {
    return DialogLook{"Information", text, "Information", {"OK"}, "OK", "OK", -1, "", true};
  };
  // The close finds both files open and asks nothing.
  ASSERT_EQ(real.Shown.size(), 2u);
  EXPECT_EQ(real.Shown[0], information("Input/Output Error 2 opening Input File"));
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

// A run's questions and boxes as the user sees them, answered in the real
// dialogs: the connection question, the host that cannot be found (an empty
// host line), the question asked again once the server has ended the
// connection between two mails, and a refused recipient.
TEST_F(RealWindowTest, TheDialogsOfARunAsTheUserSeesThem) {
  FakeSmtpServer server({.LineReplies = {{"RCPT TO:<bob@example.org>", "550 No such user\r\n"}},
                         .FaultAt = "accepted",
                         .FaultKind = FakeSmtpServer::Fault::Close});
  dir.Write("Farnpost.IN", "\r\n" + std::to_string(server.Port()) +
                               "\r\nx.localhost\r\nFarn\r\nfarn@example.org\r\nS\r\n"
                               "ann@example.org\r\nbob@example.org\r\ncarol@example.org\r\n");
  platform::QtDialogs boxes(ApplicationTitle);
  TForm1 form(boxes);
  form.show();
  // The server ends the connection after the first mail, and the window has
  // seen it go before the next mail starts.
  TKVSMTP& smtp = *form.KVSMTP1;
  smtp.OnSuccess = [&smtp, previous = smtp.OnSuccess, first = true](TObject* sender) mutable {
    previous(sender);
    if (std::exchange(first, false)) PumpUntil([&] { return !smtp.Connected(); });
  };
  RealDialogs real;
  real.Answers = {{DialogAnswer::Ok}, {DialogAnswer::Ok, "127.0.0.1"}};
  std::vector<std::string> logAtDialog;
  real.OnShown = [&](const DialogLook&) {
    logAtDialog.push_back(ReadFile(dir.File("Farnpost.OUT")));
  };

  form.Button1->click();
  ASSERT_TRUE(form.close());

  const DialogLook connect{"Confirm",  "Connection Required. Connect?",
                           "Question", {"OK", "Cancel"},
                           "OK",       "Cancel",
                           -1,         "",
                           true};
  ASSERT_EQ(real.Shown.size(), 4u);
  EXPECT_EQ(real.Shown[0], connect);
  EXPECT_EQ(
      real.Shown[1],
      (DialogLook{
          "Invalid Host!", "Specify a new host:", "", {"OK", "Cancel"}, "OK", "", 255, "", true}));
  EXPECT_EQ(real.Shown[2], connect);
  EXPECT_EQ(real.Shown[3], (DialogLook{"Farnpost Vers.1.0",
                                       "Recipient \"bob@example.org\" not found",
                                       "",
                                       {"OK"},
                                       "OK",
                                       "OK",
                                       -1,
                                       "",
                                       true}));
  // Asked again only after the first mail went out and the connection ended.
  ASSERT_EQ(logAtDialog.size(), 4u);
  EXPECT_NE(logAtDialog[2].find(": Success\r\n"), std::string::npos) << logAtDialog[2];
  EXPECT_NE(logAtDialog[2].find(": Disconnected\r\n"), std::string::npos) << logAtDialog[2];
  EXPECT_EQ(server.Connections(), 2);
}

// A run with something wrong in three ways, as a new user meets it: a
// recipient the server refuses, a mail too large for it (552) and a file
// that is not there. The log gives each failure's reason and ends with the
// run's summary, which the status bar shows last, not the last mail's
// "Success".
TEST_F(RealWindowTest, TheLogAndTheStatusBarSumUpTheRun) {
  SmtpSink sink({.RefuseRcpt = {"bob@example.org"}, .SizeLimit = 20000});
  const std::string small = dir.Write("small.txt", "a few words\r\n");
  const std::string large = dir.Write("large.bin", std::string(30000, 'x'));
  const std::string missing = dir.File("missing.pdf");
  dir.Write("Farnpost.IN", "127.0.0.1\r\n" + std::to_string(sink.Port()) +
                               "\r\nx.localhost\r\nFarn\r\nfarn@example.org\r\nS\r\n"
                               "ann@example.org\r\n" +
                               small +
                               "\r\nbob@example.org\r\n"
                               "carol@example.org\r\n" +
                               large + "\r\ndan@example.org\r\n" + missing + "\r\n");
  platform::QtDialogs boxes(ApplicationTitle);
  TForm1 form(boxes);
  form.show();
  RealDialogs real; // every dialog answered with OK, once the sender agreed
  real.Answers = {{DialogAnswer::Press, "", "Send without the files"}};

  form.Button1->click();

  const std::string summary =
      "Run finished: 2 sent, 2 failed, 1 sent without a file, 1 file not found";
  EXPECT_EQ(form.StatusText(), summary);
  // The log without its time texts, the check's lines and the Message-IDs.
  Lines log;
  std::istringstream text(ReadFile(dir.File("Farnpost.OUT")));
  for (std::string line; std::getline(text, line);) {
    line = line.substr(0, line.size() - 1); // CR
    if (!log.empty()) line = line.substr(line.find(": "));
    if (!line.starts_with(": Check: ") && !line.starts_with(": Message-ID: ")) log.push_back(line);
  }
  ASSERT_FALSE(log.empty());
  log.erase(log.begin());
  EXPECT_EQ(log, (Lines{": Encoding " + small, ": " + small + " encoded", ": Connected",
                        ": Sending message...", ": Success", ": Sending message...",
                        ": Recipient \"bob@example.org\" not found",
                        ": ---Failure Sending Mail to bob@example.org!---",
                        ": Reason: 550 5.1.1 Mailbox unavailable", ": Encoding " + large,
                        ": " + large + " encoded", ": Sending message...", ": ---Failure!---",
                        ": ---Failure Sending Mail to carol@example.org!---",
                        ": Reason: 552 Error: Too much mail data", ": File not found " + missing,
                        ": Sending message...", ": Success", ": " + summary}));
  ASSERT_EQ(real.Shown.size(), 3u);
  EXPECT_EQ(real.Shown[0].Text, "1 attachment line names no readable file:\n  line 13: " + missing +
                                    "\n\nSend that mail without its file? Cancel sends nothing.");
  EXPECT_EQ(real.Shown[1].Text, "Connection Required. Connect?");
  EXPECT_EQ(real.Shown[2].Text, "Recipient \"bob@example.org\" not found");
  const auto mails = sink.WaitForMails(2);
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_EQ(mails[1].RcptTo, Lines{"dan@example.org"});

  // A second run starts its own count.
  dir.Write("Farnpost.IN", "127.0.0.1\r\n" + std::to_string(sink.Port()) +
                               "\r\nx.localhost\r\nFarn\r\nfarn@example.org\r\nS\r\n"
                               "ann@example.org\r\n");
  form.Button1->click();
  EXPECT_EQ(form.StatusText(), "Run finished: 1 sent, 0 failed, 0 files not found");
  ASSERT_TRUE(form.close());
}

// Attachment lines that name no readable file: one box before anything is
// sent lists them all (a blank line is none), and every answer but "Send
// without the files" sends nothing and leaves no journal.
TEST_F(RealWindowTest, MissingFilesAreAskedAboutBeforeAnythingIsSent) {
  using A = DialogAnswer;
  FakeSmtpServer server({});
  const std::string a = dir.Write("a.txt", "attached\r\n");
  // A folder is no file to attach.
  const std::string unreadable = dir.File("folder");
  std::filesystem::create_directory(unreadable);
  dir.Write("Farnpost.IN", "127.0.0.1\r\n" + std::to_string(server.Port()) +
                               "\r\nx.localhost\r\nFarn\r\nfarn@example.org\r\nS\r\n"
                               "ann@example.org\r\n" +
                               a + "\r\n\r\nmissing-1.pdf\r\nbob@example.org\r\n" + unreadable +
                               "\r\ncarol@example.org\r\nmissing-2.pdf\r\n");
  const std::string question = "3 attachment lines name no readable file:\n"
                               "  line 10: missing-1.pdf\n"
                               "  line 12: " +
                               unreadable +
                               "\n"
                               "  line 14: missing-2.pdf\n\n"
                               "Send those mails without the files? Cancel sends nothing.";
  const struct {
    const char* name;
    A answer;
  } cases[] = {{"Enter", {A::Enter}},
               {"Esc", {A::Escape}},
               {"closed", {A::Close}},
               {"Cancel", {A::Press, "", "Cancel"}}};
  platform::QtDialogs boxes(ApplicationTitle);
  TForm1 form(boxes);
  form.show();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RealDialogs real;
    real.Answers = {c.answer};
    form.Button1->click();
    ASSERT_EQ(real.Shown.size(), 1u);
    const DialogLook& look = real.Shown[0];
    EXPECT_EQ(look.Text, question);
    Lines buttons = look.Buttons;
    std::sort(buttons.begin(), buttons.end());
    EXPECT_EQ(buttons, (Lines{"Cancel", "Send without the files"}));
    EXPECT_EQ(look.DefaultButton, "Cancel");
    EXPECT_EQ(look.EscapeButton, "Cancel");
    const std::string refused =
        "Nothing was sent: 3 attachment lines name no readable file; the journal is unchanged";
    EXPECT_EQ(form.StatusText(), refused);
    EXPECT_NE(ReadFile(dir.File("Farnpost.OUT")).find(": " + refused + "\r\n"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir.File("Farnpost.JNL")));
    EXPECT_EQ(server.Connections(), 0);
  }
  ASSERT_TRUE(form.close());
}

} // namespace
