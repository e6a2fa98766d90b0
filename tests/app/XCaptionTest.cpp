// The captions as the window manager shows them: the real program under a
// virtual X server (Xvfb) with a window manager (openbox), driven with the
// mouse and the keyboard (xdotool); every window's title is read back from
// the X server (xprop). Offscreen, the toolkit never forms the title it
// hands to a real display, so only this catches what it appends.
#include "tests/support/ChildProcess.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/TempDir.h"

#include <algorithm>
#include <chrono>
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
  XSession()
      : server_((RequireTools(),
                 std::vector<std::string>{
                     "/bin/sh", "-c",
                     "exec Xvfb -displayfd 1 -screen 0 1024x768x24 -nolisten tcp 2>/dev/null"})) {
    display_ = ":" + server_.ReadLine();
    if (display_ == ":") throw std::runtime_error("Xvfb did not start");
    manager_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/env", "DISPLAY=" + display_, "/bin/sh", "-c",
                                 "exec openbox --sm-disable >/dev/null 2>&1"});
    if (!WaitFor([this] {
          return X({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") !=
                 std::string::npos;
        }))
      throw std::runtime_error("openbox did not start");
  }

  const std::string& Display() const { return display_; }

  // Runs an X client to its end and returns its output; empty when it
  // fails (a window asked about may have gone meanwhile).
  std::string X(std::vector<std::string> args) const {
    args.insert(args.begin(), {"/usr/bin/env", "DISPLAY=" + display_});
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

  ChildProcess server_;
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

} // namespace
