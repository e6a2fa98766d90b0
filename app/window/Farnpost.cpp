// Program start: the application object with its title, the main window,
// and the message loop until the window has closed. The one argument a
// user may give names the folder to run in, or the control file there;
// --test ADDRESS [--test-count N] before it makes "Start!" a test send.
#include "app/window/StartFolder.h"
#include "app/window/Unit_SMTP.h"
#include "platform/CommandLine.h"
#include "platform/Dialogs.h"
#include "platform/Signals.h"
#include "platform/SysUtils.h"
#include "smtp/AddressSyntax.h"

#include <QApplication>
#include <QIcon>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Without a display the toolkit would abort with a plugin message; a
// platform chosen by name (offscreen, vnc ...) needs none.
bool DisplayAvailable() {
  const auto set = [](const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
  };
  if (set("QT_QPA_PLATFORM")) {
    const std::string_view platform = std::getenv("QT_QPA_PLATFORM");
    if (!platform.starts_with("xcb") && !platform.starts_with("wayland")) return true;
  }
  return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

using Item = platform::CommandLineItem;
using platform::DoubleDash;

// The window's options. The toolkit's own (-platform, -style ...) are not
// among them: QApplication takes those out of argv before they are read.
constexpr std::size_t HelpOption = 0;
constexpr std::size_t TestOption = 1;
constexpr std::size_t TestCountOption = 2;
const std::vector<platform::CommandLineOption> Options = {
    {{"h", "help"}, ""},
    {{"test"}, "ADDRESS"},
    {{"test-count"}, "N"},
};

// -h or --help as typed, wherever it stands: even where --test expects its
// address. "--help=x" names a folder, as any other argument.
bool AsksForHelp(const Item& item) {
  if (item.What != Item::Kind::Option) return false;
  if (item.Option == HelpOption) return !item.Value;
  return !item.Attached && item.Value && (*item.Value == "-h" || *item.Value == "--help");
}

} // namespace

int main(int argc, char** argv) {
  platform::OpenClosedStandardFiles();
  // Before the display is looked for: the help needs none.
  for (const Item& item : platform::ReadCommandLine(Options, argc, argv, DoubleDash::IsAnArgument))
    if (AsksForHelp(item)) {
      std::printf("%s\n\nShows the Farnpost window, working in FOLDER (default: the current\n"
                  "folder), or in the folder of the control file Farnpost.IN named.\n\n"
                  "  --test ADDRESS    \"Start!\" sends the first mails to ADDRESS instead of\n"
                  "                    their recipients, the subject beginning \"[Test for\n"
                  "                    <the recipient>]\"; the journal keeps nothing of it\n"
                  "  --test-count N    with --test, that many of the first mails (default 1)\n",
                  startfolder::Usage);
      return 0;
    }
  if (!DisplayAvailable()) {
    std::fputs("farnpost: no graphical display; to send without a window use farnpost-batch\n",
               stderr);
    return 2;
  }
  QApplication application(argc, argv);
  QApplication::setApplicationName("farnpost");
  // No application display name: the toolkit would append it to every
  // window's caption. The title goes to the boxes that show it and to the
  // window's icon text (Unit_SMTP).
  QApplication::setDesktopFileName("farnpost");
  QApplication::setWindowIcon(QIcon(":/farnpost.png"));

  platform::QtDialogs dialogs(ApplicationTitle);
  // The toolkit has taken its own options out of argv by now. Started from
  // a desktop menu or a file manager, nobody reads standard error: the
  // error box says what is wrong as well.
  std::string wrong;
  std::string testAddress;
  int testCount = 0;
  std::vector<std::string> rest;
  for (const Item& item :
       platform::ReadCommandLine(Options, argc, argv, DoubleDash::IsAnArgument)) {
    if (!wrong.empty()) break;
    // Only these two take a value, and only typed apart from it: anything
    // else names the folder, "--test=ADDRESS" too, as it always has.
    const bool valueOption = item.What == Item::Kind::Option &&
                             (item.Option == TestOption || item.Option == TestCountOption) &&
                             !item.Attached;
    if (!valueOption) {
      rest.push_back(item.Typed);
      continue;
    }
    if (!item.Value) {
      wrong = item.Typed + " needs a value";
    } else if (item.Option == TestOption) {
      testAddress = *item.Value;
      if (!addresssyntax::IsMailbox(testAddress))
        wrong = "--test needs an address to send the test to, not '" + testAddress + "'";
    } else {
      const std::string count = *item.Value;
      const bool digits = !count.empty() && count.size() <= 6 &&
                          count.find_first_not_of("0123456789") == std::string::npos;
      testCount = digits ? std::stoi(count) : 0;
      if (testCount < 1) wrong = "--test-count needs a whole number from 1, not '" + count + "'";
    }
  }
  if (wrong.empty() && testCount > 0 && testAddress.empty())
    wrong = "--test-count goes with --test";
  if (wrong.empty() && rest.size() > 1)
    wrong = "one folder or control file only, not also " + rest[1];
  else if (wrong.empty() && rest.size() == 1)
    wrong = startfolder::Enter(rest[0]);
  if (!wrong.empty()) {
    std::fprintf(stderr, "farnpost: %s\n%s\n", wrong.c_str(), startfolder::Usage);
    dialogs.Error(wrong);
    return 2;
  }
  TForm1 Form1(dialogs);
  Form1.Run->TestAddress = testAddress;
  Form1.Run->TestCount = std::max(testCount, 1);

  // A termination signal is a close request: the close sequence runs and the
  // log gets its end line.
  platform::TerminationSignals terminationSignals([&Form1] { Form1.CloseForTermination(); });

  Form1.show();
  QApplication::exec();
  return 0;
}
