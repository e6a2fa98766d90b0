// Program start: the application object with its title, the main window,
// and the message loop until the window has closed. The one argument a
// user may give names the folder to run in, or the control file there.
#include "app/StartFolder.h"
#include "app/Unit_SMTP.h"
#include "platform/Dialogs.h"
#include "platform/Signals.h"
#include "platform/SysUtils.h"

#include <QApplication>
#include <QIcon>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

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

} // namespace

int main(int argc, char** argv) {
  platform::OpenClosedStandardFiles();
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--help" || std::string_view(argv[i]) == "-h") {
      std::printf("%s\n\nShows the Farnpost window, working in FOLDER (default: the current\n"
                  "folder), or in the folder of the control file Farnpost.IN named.\n",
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
  if (argc > 2)
    wrong = "one folder or control file only, not also " + std::string(argv[2]);
  else if (argc == 2)
    wrong = startfolder::Enter(argv[1]);
  if (!wrong.empty()) {
    std::fprintf(stderr, "farnpost: %s\n%s\n", wrong.c_str(), startfolder::Usage);
    dialogs.Error(wrong);
    return 2;
  }
  TForm1 Form1(dialogs);

  // A termination signal is a close request: the close sequence runs and the
  // log gets its end line.
  platform::TerminationSignals terminationSignals([&Form1] { Form1.CloseForTermination(); });

  Form1.show();
  QApplication::exec();
  return 0;
}
