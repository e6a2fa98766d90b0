// Program start: the application object with its title, the main window,
// and the message loop until the window has closed. No command-line
// arguments are read.
#include "app/Unit_SMTP.h"
#include "platform/Dialogs.h"
#include "platform/Signals.h"

#include <QApplication>
#include <QIcon>

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setApplicationName("farnpost");
  // No application display name: the toolkit would append it to every
  // window's caption. The title goes to the boxes that show it and to the
  // window's icon text (Unit_SMTP).
  QApplication::setDesktopFileName("farnpost");
  QApplication::setWindowIcon(QIcon(":/farnpost.png"));

  platform::QtDialogs dialogs(ApplicationTitle);
  TForm1 Form1(dialogs);

  // A termination signal is a close request: the close sequence runs and the
  // log gets its end line.
  platform::TerminationSignals terminationSignals([&Form1] { Form1.CloseForTermination(); });

  Form1.show();
  QApplication::exec();
  return 0;
}
