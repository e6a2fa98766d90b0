// A test helper program: the main window in the folder given as its only
// argument, with every dialog answered OK, starting one run at once. It stays
// up after the run until it is killed or a termination signal closes it, as
// the program's own start arranges; the kill test kills it mid-run.
#include "app/window/Unit_SMTP.h"
#include "platform/Signals.h"
#include "tests/support/ScriptedDialogs.h"

#include <QApplication>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 2 || ::chdir(argv[1]) != 0) {
    std::fprintf(stderr, "usage: %s <folder holding Farnpost.IN>\n", argv[0]);
    return 2;
  }
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication application(argc, argv);
  ScriptedDialogs dialogs;
  TForm1 form(dialogs);
  platform::TerminationSignals terminationSignals([&form] { form.CloseForTermination(); });
  form.show();
  QTimer::singleShot(0, &form, [&form] { form.Button1Click(nullptr); });
  return QApplication::exec();
}
