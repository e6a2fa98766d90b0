// Takes the README's pictures of the window: a mailing of invoices before,
// during and after a run against the capture SMTP server (one recipient
// refused, one file missing), grabbed offscreen. With --dark the desktop's
// palette is a dark one; QT_SCALE_FACTOR=2 gives the 200 % pictures.
// Usage: farnpost_screenshots FOLDER PREFIX [--dark]
#include "app/window/MailingView.h"
#include "app/window/Unit_SMTP.h"
#include "platform/EventLoop.h"
#include "tests/support/ScriptedDialogs.h"
#include "tests/support/SmtpSink.h"
#include "tests/support/TempDir.h"

#include <QApplication>
#include <QPalette>
#include <QPixmap>
#include <QPushButton>
#include <QStyleFactory>
#include <QTableView>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

QPalette DarkPalette() {
  QPalette dark;
  const QColor window(45, 45, 48), base(30, 30, 32), text(230, 230, 230);
  dark.setColor(QPalette::Window, window);
  dark.setColor(QPalette::WindowText, text);
  dark.setColor(QPalette::Base, base);
  dark.setColor(QPalette::AlternateBase, window);
  dark.setColor(QPalette::Text, text);
  dark.setColor(QPalette::Button, window);
  dark.setColor(QPalette::ButtonText, text);
  dark.setColor(QPalette::ToolTipBase, base);
  dark.setColor(QPalette::ToolTipText, text);
  dark.setColor(QPalette::Highlight, QColor(42, 130, 218));
  dark.setColor(QPalette::HighlightedText, Qt::white);
  dark.setColor(QPalette::PlaceholderText, QColor(150, 150, 150));
  dark.setColor(QPalette::Disabled, QPalette::Text, QColor(120, 120, 120));
  dark.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(120, 120, 120));
  return dark;
}

// settle: let pending layouts and paints happen first (not during a run,
// whose messages would move it on).
void Save(QWidget& window, const std::string& path, bool settle = true) {
  if (settle) platform::ProcessMessages();
  if (!window.grab().save(QString::fromStdString(path)))
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "Usage: farnpost_screenshots FOLDER PREFIX [--dark]\n");
    return 2;
  }
  QApplication application(argc, argv);
  QApplication::setStyle(QStyleFactory::create("Fusion"));
  const bool dark = argc > 3 && std::string(argv[3]) == "--dark";
  if (dark) QApplication::setPalette(DarkPalette());
  const std::string out = std::filesystem::absolute(argv[1]).string() + "/" + argv[2];

  SinkOptions options;
  options.RefuseRcpt = {"frank@example.com"};
  SmtpSink sink(options);
  TempDir dir;
  std::filesystem::current_path(dir.Path());
  std::filesystem::create_directory(dir.File("invoices"));
  const std::vector<std::string> clients = {"bob",   "Carol Client <carol", "dave",  "erin",
                                            "frank", "Grace Hopper <grace", "heidi", "ivan"};
  const std::string terms = dir.Write("terms.pdf", "%PDF-1.4\n" + std::string(31000, 'x'));
  std::string control = "127.0.0.1\r\n" + std::to_string(sink.Port()) +
                        "\r\npc17.example.org\r\nAnn Example\r\nann@example.org\r\n"
                        "Your invoice for December\r\n";
  for (std::size_t i = 0; i < clients.size(); ++i) {
    const std::string& client = clients[i];
    const bool named = client.find('<') != std::string::npos;
    const std::string name = named ? client.substr(client.find('<') + 1) : client;
    control += client + "@example.com" + (named ? ">" : "") + "\r\n";
    if (i == 3) {
      control += "invoices/" + name + "-december.pdf\r\n"; // not there
      continue;
    }
    dir.Write("invoices/" + name + "-december.pdf",
              "%PDF-1.4\n" + std::string(40000 + 9000 * i, 'x'));
    control += "invoices/" + name + "-december.pdf\r\nterms.pdf\r\n";
  }
  dir.Write("Farnpost.IN", control);

  ScriptedDialogs dialogs;
  dialogs.ChooseAnswer = "Send without the files";
  TForm1 form(dialogs);
  form.resize(820, 460);
  form.show();
  Save(form, out + "-start.png");

  TKVSMTP& smtp = *form.KVSMTP1;
  // During the sixth mail, its first piece sent.
  int sending = 0;
  bool taken = false;
  smtp.OnSendStart = [&, before = smtp.OnSendStart](TObject* sender) {
    before(sender);
    ++sending;
  };
  smtp.OnPacketSent = [&, before = smtp.OnPacketSent](TObject* sender) {
    before(sender);
    if (sending != 6 || taken) return;
    taken = true;
    form.MailingPage->Model.Flush();
    Save(form, out + "-during.png", false);
  };
  form.Button1->click();
  // What needs a look comes first.
  form.MailingPage->List->sortByColumn(MailingModel::StateColumn, Qt::AscendingOrder);
  Save(form, out + "-after.png");
  form.close();
  return 0;
}
