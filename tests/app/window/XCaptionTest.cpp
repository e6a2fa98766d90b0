// The real program under a virtual X server (Xvfb) with a window manager
// (openbox), driven with the mouse and the keyboard (xdotool) as a user
// drives it; every window's title is read back from the X server (xprop).
// Offscreen, the toolkit never forms the title it hands to a real display,
// so only this catches what it appends. Here too: what a user meets who
// opens and closes the window, or starts it on a folder or control file.
#include "tests/support/ChildProcess.h"
#include "tests/support/MimeParts.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/SmtpSink.h"
#include "tests/support/TempDir.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// An X server on a display number it picks itself, with a window manager.
class XSession {
public:
  XSession() {
    RequireTools();
    std::string why;
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (Start(why)) return;
      manager_.reset();
      server_.reset();
    }
    throw std::runtime_error(why);
  }

  const std::string& Display() const { return display_; }

  // Runs an X client to its end and returns its output; empty when it
  // fails (a window asked about may have gone meanwhile) or hangs.
  std::string X(std::vector<std::string> args) const {
    args.insert(args.begin(), {"/usr/bin/timeout", "20", "/usr/bin/env", "DISPLAY=" + display_});
    try {
      return ChildProcess::Run(args);
    } catch (const std::exception&) {
      return "";
    }
  }

  // The windows the manager manages, in the order they were mapped.
  Lines Clients() const {
    const std::string list = X({"xprop", "-root", "-notype", "_NET_CLIENT_LIST"});
    Lines ids;
    const std::size_t hash = list.find('#');
    if (hash == std::string::npos) return ids;
    std::istringstream words(list.substr(hash + 1));
    for (std::string id; words >> id;) {
      if (id.back() == ',') id.pop_back();
      ids.push_back(id);
    }
    return ids;
  }

  // A text property as the server holds it.
  std::string Property(const std::string& window, const std::string& name) const {
    const std::string line = X({"xprop", "-id", window, "-notype", name});
    const std::size_t open = line.find('"');
    const std::size_t close = line.rfind('"');
    if (open == std::string::npos || close == open) return "(" + line + ")";
    return line.substr(open + 1, close - open - 1);
  }
  std::string Title(const std::string& window) const { return Property(window, "_NET_WM_NAME"); }

  // Waits for a window that is not among the known ones.
  std::string NewWindow(const Lines& known) const {
    std::string found;
    WaitFor([&] {
      for (const auto& id : Clients())
        if (std::find(known.begin(), known.end(), id) == known.end()) found = id;
      return !found.empty();
    });
    return found;
  }

  bool Gone(const std::string& window) const {
    return WaitFor([&] {
      const Lines ids = Clients();
      return std::find(ids.begin(), ids.end(), window) == ids.end();
    });
  }

  // Keys go to the window that has the focus.
  bool Focus(const std::string& window) const {
    X({"xdotool", "windowactivate", window});
    const std::string wanted = std::to_string(std::stoul(window, nullptr, 16)) + "\n";
    return WaitFor([&] { return X({"xdotool", "getactivewindow"}) == wanted; });
  }
  void Keys(const std::string& keys) const { X({"xdotool", "key", keys}); }
  void Type(const std::string& text) const { X({"xdotool", "type", text}); }

private:
  static void RequireTools() {
    for (const char* tool : {"Xvfb", "openbox", "xprop", "xdotool"})
      if (!std::filesystem::exists(std::string("/usr/bin/") + tool))
        throw std::runtime_error(std::string(tool) +
                                 " is missing; scripts/install-deps installs it");
  }

  // One try at a server and its manager; false, with what they said, when
  // the manager is not up in time; a new pair is started then.
  //
  // A server's socket file in /tmp/.X11-unix is shared by every server of
  // that display number on the machine: one in another network namespace
  // (another test run), which takes the same number, replaces it, and one
  // that ends removes it, even when a new server has just taken its number.
  // Clients find the server all the same (by its abstract socket), but a
  // server resets when its last client leaves (the first probe below), and
  // a server whose file is gone then makes its listener anew and answers no
  // new client: the manager cannot connect. -noreset keeps the server as it
  // started.
  bool Start(std::string& why) {
    const std::string serverLog = logs_.File("Xvfb.log");
    const std::string managerLog = logs_.File("openbox.log");
    server_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        "/bin/sh", "-c",
        "exec Xvfb -displayfd 1 -noreset -screen 0 1024x768x24 -nolisten tcp 2>" + serverLog});
    display_ = ":" + server_->ReadLine();
    if (display_ == ":") {
      why = "Xvfb did not start:\n" + ReadFile(serverLog);
      return false;
    }
    manager_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/env", "DISPLAY=" + display_, "/bin/sh", "-c",
                                 "exec openbox --sm-disable >/dev/null 2>" + managerLog});
    if (WaitFor(
            [this] {
              return X({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") !=
                     std::string::npos;
            },
            10s))
      return true;
    why = "openbox did not start on display " + display_ + ":\n" + ReadFile(managerLog) +
          "Xvfb said:\n" + ReadFile(serverLog);
    return false;
  }

  TempDir logs_;
  std::unique_ptr<ChildProcess> server_;
  std::unique_ptr<ChildProcess> manager_;
  std::string display_;
};

// Presses "Start!": the button's place inside the tab depends on the style's
// tab height, so the column through its middle is clicked from the top down
// until a dialog opens (the clicks around it hit nothing).
std::string PressStart(const XSession& x, const std::string& window) {
  for (int y = 70; y <= 140; y += 6) {
    x.X({"xdotool", "mousemove", "--window", window, "205", std::to_string(y), "click", "1"});
    std::string dialog;
    WaitFor(
        [&] {
          for (const auto& id : x.Clients())
            if (id != window) dialog = id;
          return !dialog.empty();
        },
        500ms);
    if (!dialog.empty()) return dialog;
  }
  return "";
}

TEST(XCaptionTest, EveryWindowShowsExactlyItsCaption) {
  XSession x;
  TempDir dir;
  ChildProcess program({"/usr/bin/env", "-C", dir.Path(), "DISPLAY=" + x.Display(),
                        "QT_QPA_PLATFORM=xcb", FARNPOST_PROGRAM});

  const std::string main = x.NewWindow({});
  ASSERT_FALSE(main.empty()) << "the window did not appear";
  EXPECT_EQ(x.Title(main), "Farnpost");
  EXPECT_EQ(x.Property(main, "_NET_WM_ICON_NAME"), "Farnpost Vers.1.0");

  // No control file yet: the information dialog.
  const std::string information = PressStart(x, main);
  ASSERT_FALSE(information.empty()) << "no dialog after pressing Start!";
  EXPECT_EQ(x.Title(information), "Information");
  x.Keys("Return");
  ASSERT_TRUE(x.Gone(information));

  // No host (found without asking a resolver), then a refused port: the
  // confirmation, the input dialog and the plain message box.
  dir.Write("Farnpost.IN",
            "\r\n" + std::to_string(RefusedLoopbackPort()) +
                "\r\nx.localhost\r\nFarn\r\nfarn@example.org\r\nS\r\nann@example.org\r\n");
  const std::string confirm = PressStart(x, main);
  ASSERT_FALSE(confirm.empty());
  EXPECT_EQ(x.Title(confirm), "Confirm");
  x.Keys("Return"); // OK is the default button
  ASSERT_TRUE(x.Gone(confirm));

  const std::string input = x.NewWindow({main});
  ASSERT_FALSE(input.empty());
  EXPECT_EQ(x.Title(input), "Invalid Host!");
  x.Type("127.0.0.1");
  x.Keys("Return");
  ASSERT_TRUE(x.Gone(input));

  const std::string message = x.NewWindow({main});
  ASSERT_FALSE(message.empty());
  EXPECT_EQ(x.Title(message), "Farnpost Vers.1.0");
  x.Keys("Return");
  ASSERT_TRUE(x.Gone(message));

  // The window manager's close: the close sequence runs and the program ends.
  ASSERT_TRUE(x.Focus(main));
  x.Keys("alt+F4");
  ASSERT_TRUE(x.Gone(main));
  program.Finish();

  const std::string log = ReadFile(dir.File("Farnpost.OUT"));
  for (const char* line :
       {": Input/Output Error 2 opening Input File\r\n", ": ---Connection Failed---\r\n",
        ": ---Failure Sending Mail to ann@example.org!---\r\n",
        ": ***** END OF LOG-FILE *****\r\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << " missing from\n" << log;
}

// The program on the virtual display, started in `folder` with the
// arguments; its standard error goes to a file, and its exit status is
// the last line of its output ("status N").
class Program {
public:
  Program(const XSession& x, const std::string& folder, const std::vector<std::string>& arguments)
      : program_(Command(x, folder, arguments, err_.File("err"), runtime_.Path())) {}

  // Waits for the program's end; its exit status.
  int Status() {
    const std::string output = program_.Finish();
    const std::size_t at = output.rfind("status ");
    return at == std::string::npos ? -1 : std::stoi(output.substr(at + 7));
  }
  std::string Err() const { return ReadFile(err_.File("err")); }

private:
  static std::vector<std::string> Command(const XSession& x, const std::string& folder,
                                          const std::vector<std::string>& arguments,
                                          const std::string& err, const std::string& runtime) {
    // A runtime folder of its own, as a desktop session gives one: the
    // toolkit would otherwise warn on standard error that there is none.
    std::vector<std::string> command = {"/usr/bin/env",
                                        "-C",
                                        folder,
                                        "DISPLAY=" + x.Display(),
                                        "QT_QPA_PLATFORM=xcb",
                                        "XDG_RUNTIME_DIR=" + runtime,
                                        "ERR=" + err,
                                        "/bin/sh",
                                        "-c",
                                        "\"$0\" \"$@\" 2>\"$ERR\"; echo status $?",
                                        FARNPOST_PROGRAM};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
  }

  TempDir err_;
  TempDir runtime_;
  ChildProcess program_;
};

// Closed with the window manager's close, the window goes without a word
// when there is nothing to say; a window that appears instead is named.
void CloseAndExpectNoDialog(const XSession& x, const std::string& main) {
  ASSERT_TRUE(x.Focus(main));
  x.Keys("alt+F4");
  std::string dialog;
  WaitFor([&] {
    const Lines ids = x.Clients();
    for (const auto& id : ids)
      if (id != main) dialog = id;
    return !dialog.empty() || std::find(ids.begin(), ids.end(), main) == ids.end();
  });
  // Answered, so that the program can still end.
  for (int boxes = 0; !dialog.empty() && boxes < 5; ++boxes) {
    ADD_FAILURE() << "a dialog appeared: " << x.Title(dialog);
    x.Focus(dialog);
    x.Keys("Return");
    x.Gone(dialog);
    dialog = x.NewWindow({main});
  }
  ASSERT_TRUE(x.Gone(main));
}

// Closed by the user, or ended by SIGTERM as a session's logout ends it.
TEST(XCaptionTest, OpenedAndClosedWithoutARunTheWindowSaysNothing) {
  XSession x;
  for (const bool bySignal : {false, true}) {
    SCOPED_TRACE(bySignal ? "SIGTERM" : "closed");
    TempDir dir;
    Program program(x, dir.Path(), {});

    const std::string main = x.NewWindow({});
    ASSERT_FALSE(main.empty()) << "the window did not appear";
    if (bySignal) {
      const std::string pid = x.X({"xdotool", "getwindowpid", main});
      ASSERT_FALSE(pid.empty());
      ASSERT_EQ(::kill(std::stoi(pid), SIGTERM), 0);
      ASSERT_TRUE(x.Gone(main));
    } else {
      CloseAndExpectNoDialog(x, main);
    }

    EXPECT_EQ(program.Status(), 0);
    EXPECT_EQ(program.Err(), "");
    EXPECT_FALSE(std::filesystem::exists(dir.File("Farnpost.OUT")));
  }
}

// Started on a control file from another folder, as a file manager's "Open
// with Farnpost" starts it: the run reads that file, finds its attachments
// beside it and logs there.
TEST(XCaptionTest, StartedOnAControlFileItRunsInThatFolder) {
  XSession x;
  TempDir dir, elsewhere;
  SmtpSink sink;
  dir.Write("notes.txt", "the notes\r\n");
  dir.Write("Farnpost.IN", "127.0.0.1\r\n" + std::to_string(sink.Port()) +
                               "\r\nx.localhost\r\nFarn\r\nfarn@example.org\r\nS\r\n"
                               "ann@example.org\r\nnotes.txt\r\n");
  Program program(x, elsewhere.Path(), {dir.File("Farnpost.IN")});

  const std::string main = x.NewWindow({});
  ASSERT_FALSE(main.empty()) << "the window did not appear";
  const std::string confirm = PressStart(x, main);
  ASSERT_FALSE(confirm.empty()) << "no dialog after pressing Start!";
  EXPECT_EQ(x.Title(confirm), "Confirm");
  x.Keys("Return");
  const auto mails = sink.WaitForMails(1);
  ASSERT_EQ(mails.size(), 1u);
  const auto attachments = ReadMimeAttachments(mails[0].Data);
  ASSERT_EQ(attachments.size(), 1u);
  EXPECT_EQ(attachments[0].Bytes, "the notes\r\n");
  // The run has come to its end once its summary is in the log.
  ASSERT_TRUE(WaitFor([&] {
    return ReadFile(dir.File("Farnpost.OUT")).find(": Run finished: ") != std::string::npos;
  }));
  CloseAndExpectNoDialog(x, main);

  EXPECT_EQ(program.Status(), 0);
  EXPECT_EQ(program.Err(), "");
  const std::string log = ReadFile(dir.File("Farnpost.OUT"));
  for (const char* line :
       {": Success\r\n", ": Run finished: 1 sent, 0 failed, 0 files not found\r\n",
        ": ***** END OF LOG-FILE *****\r\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << " missing from\n" << log;
  EXPECT_FALSE(std::filesystem::exists(elsewhere.File("Farnpost.OUT")));
}

// farnpost --test ADDRESS: "Start!" sends the first mail to that address,
// its subject naming the recipient, and nobody else gets one.
TEST(XCaptionTest, StartedWithTestItSendsTheFirstMailToThatAddress) {
  XSession x;
  TempDir dir;
  SmtpSink sink;
  dir.Write("Farnpost.IN", "127.0.0.1\r\n" + std::to_string(sink.Port()) +
                               "\r\nx.localhost\r\nFarn\r\nfarn@example.org\r\nFor {name|you}\r\n"
                               "Ann Client <ann@example.org>\r\nbob@example.org\r\n");
  Program program(x, dir.Path(), {"--test", "me@example.org", dir.Path()});

  const std::string main = x.NewWindow({});
  ASSERT_FALSE(main.empty()) << "the window did not appear";
  const std::string confirm = PressStart(x, main);
  ASSERT_FALSE(confirm.empty()) << "no dialog after pressing Start!";
  x.Keys("Return");
  ASSERT_TRUE(WaitFor([&] {
    return ReadFile(dir.File("Farnpost.OUT")).find(": Run finished: ") != std::string::npos;
  }));
  CloseAndExpectNoDialog(x, main);
  EXPECT_EQ(program.Status(), 0);
  const auto mails = sink.Mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].RcptTo, std::vector<std::string>{"me@example.org"});
  EXPECT_NE(mails[0].Data.find("\r\nSubject: [Test for ann@example.org] For Ann Client\r\n"),
            std::string::npos)
      << mails[0].Data;
  EXPECT_FALSE(std::filesystem::exists(dir.File("Farnpost.JNL")));
}

// The keyboard alone: Tab from "Start!" reaches the list of the mails, and
// Enter on a mail opens it in a window of its own, titled with its number
// and recipient, which Esc closes; nothing is sent, and the window closes
// without a word.
TEST(XCaptionTest, TheKeyboardOpensAMailOfTheListInAWindowOfItsOwn) {
  XSession x;
  TempDir dir;
  dir.Write("Farnpost.IN", "127.0.0.1\r\n" + std::to_string(RefusedLoopbackPort()) +
                               "\r\nx.localhost\r\nFarn\r\nfarn@example.org\r\nS\r\n"
                               "ann@example.org\r\nBob <bob@example.org>\r\n");
  Program program(x, dir.Path(), {});

  const std::string main = x.NewWindow({});
  ASSERT_FALSE(main.empty()) << "the window did not appear";
  ASSERT_TRUE(x.Focus(main));
  x.Keys("Tab");
  x.Keys("ctrl+End");
  x.Keys("Return");
  const std::string mail = x.NewWindow({main});
  ASSERT_FALSE(mail.empty()) << "no window for the mail";
  EXPECT_EQ(x.Title(mail), "Mail 2 to Bob <bob@example.org>");
  ASSERT_TRUE(x.Focus(mail));
  x.Keys("Escape");
  ASSERT_TRUE(x.Gone(mail));
  CloseAndExpectNoDialog(x, main);

  EXPECT_EQ(program.Status(), 0);
  EXPECT_EQ(program.Err(), "");
  EXPECT_FALSE(std::filesystem::exists(dir.File("Farnpost.OUT")));
}

// What is not a folder or a control file is refused in the error box too:
// started from a desktop, nobody sees standard error.
TEST(XCaptionTest, AnArgumentThatNamesNoFolderIsRefusedInABox) {
  XSession x;
  TempDir dir;
  dir.Write("other.txt", "not a control file\n");
  Program program(x, dir.Path(), {dir.File("other.txt")});

  const std::string box = x.NewWindow({});
  ASSERT_FALSE(box.empty()) << "no box appeared";
  EXPECT_EQ(x.Title(box), "Farnpost Vers.1.0");
  x.Focus(box);
  x.Keys("Return");
  ASSERT_TRUE(x.Gone(box));

  EXPECT_EQ(program.Status(), 2);
  EXPECT_EQ(program.Err(), "farnpost: " + dir.File("other.txt") +
                               " is not a folder or a file named Farnpost.IN\n"
                               "Usage: farnpost [--test ADDRESS [--test-count N]] "
                               "[FOLDER or FOLDER/Farnpost.IN]\n");
  EXPECT_FALSE(std::filesystem::exists(dir.File("Farnpost.OUT")));
}

// Only "--test ADDRESS" and "--test-count N", each typed apart from its
// value, are the window's options: any other argument names the folder,
// "--" too, after which the options go on.
TEST(XCaptionTest, EveryOtherArgumentNamesTheFolder) {
  XSession x;
  TempDir dir;
  const struct Case {
    std::vector<std::string> arguments;
    std::string wrong;
  } cases[] = {
      {{"--test=me@example.org"}, "there is no folder or file --test=me@example.org"},
      {{"-test", "me@example.org"}, "one folder or control file only, not also me@example.org"},
      {{"--", "--test", "me@example.org", dir.Path()},
       "one folder or control file only, not also " + dir.Path()},
      {{"--test", "me", "--test-count"}, "--test needs an address to send the test to, not 'me'"},
  };
  for (const auto& [arguments, wrong] : cases) {
    SCOPED_TRACE(wrong);
    Program program(x, dir.Path(), arguments);
    const std::string box = x.NewWindow({});
    ASSERT_FALSE(box.empty()) << "no box appeared";
    // A box only just shown may miss a key on a busy machine: it is pressed
    // again while it stays.
    bool gone = false;
    for (int tries = 0; tries < 3 && !gone; ++tries) {
      x.Focus(box);
      x.Keys("Return");
      gone = x.Gone(box);
    }
    ASSERT_TRUE(gone);
    EXPECT_EQ(program.Status(), 2);
    EXPECT_EQ(program.Err(), "farnpost: " + wrong +
                                 "\nUsage: farnpost [--test ADDRESS [--test-count N]] "
                                 "[FOLDER or FOLDER/Farnpost.IN]\n");
  }
}

} // namespace
