// The page's view of the mailing in the real window (offscreen): the list
// of the control file's mails with their files and what the check found,
// the rows' states during runs against real servers, the mail as it will
// go out against what the server received, and the desktop's programs
// opened on the log, the folder and the report.
#include "app/window/MailingView.h"

#include "tests/app/AppTesting.h"
#include "tests/support/FakeSmtpServer.h"
#include "tests/support/SmtpSink.h"

#include <QApplication>
#include <QCheckBox>
#include <QDesktopServices>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QObject>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QTableView>
#include <QToolButton>
#include <QTreeWidget>
#include <QUrl>
#include <filesystem>
#include <map>
#include <regex>

namespace {

using Lines = std::vector<std::string>;
using State = MailingModel::State;

// Takes the URLs the desktop would open.
class UrlRecorder : public QObject {
  Q_OBJECT

public:
  std::vector<std::string> Opened;

public slots:
  void Open(const QUrl& url) { Opened.push_back(url.toLocalFile().toStdString()); }
};

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class MailingViewTest : public AppTest {
protected:
  MailingView& View() { return *Form().MailingPage; }
  // What a column shows for mail `number`, through the list's own model
  // (sorted and filtered as the list is), after the views were told.
  std::string Shown(int number, int column) {
    View().Model.Flush();
    const QAbstractItemModel& model = *View().List->model();
    for (int row = 0; row < model.rowCount(); ++row)
      if (model.index(row, MailingModel::NumberColumn).data().toInt() == number)
        return model.index(row, column).data().toString().toStdString();
    return "<not shown>";
  }
  std::vector<State> States() {
    std::vector<State> states;
    for (int number = 1; number <= View().Model.Mails(); ++number)
      states.push_back(View().Model.StateOf(number));
    return states;
  }
  // The mail numbers in the order the list shows them.
  std::vector<int> Order() {
    std::vector<int> numbers;
    const QAbstractItemModel& model = *View().List->model();
    for (int row = 0; row < model.rowCount(); ++row)
      numbers.push_back(model.index(row, MailingModel::NumberColumn).data().toInt());
    return numbers;
  }
  void Press(QWidget* widget, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QKeyEvent press(QEvent::KeyPress, key, modifiers);
    QApplication::sendEvent(widget, &press);
  }
};

// What the run would refuse for the fields is marked on the mails it
// concerns before anyone presses Start!, each problem a rest of the mouse away.
TEST_F(MailingViewTest, AMailThatItsFieldsCannotFillIsMarkedBeforeTheRun) {
  dir.Write("Farnpost.TXT", "Dear {name|customer}, you owe {Amount}.\r\n");
  dir.Write("Farnpost.CSV", "email;Amount\r\nann@example.org;12\r\ncarol@example.org;\r\n");
  Lines control = Settings("127.0.0.1", 2525);
  control.insert(control.end(), {"ann@example.org", "Bob <bob@example.org>", "carol@example.org"});
  WriteControlFile(control);

  ASSERT_EQ(View().Model.Mails(), 3);
  EXPECT_EQ(Shown(1, MailingModel::CheckColumn), "ok");
  EXPECT_EQ(Shown(2, MailingModel::CheckColumn), "a problem with its fields");
  EXPECT_EQ(Shown(3, MailingModel::CheckColumn), "a problem with its fields");
  const auto tip = [&](int row) {
    return View()
        .List->model()
        ->index(row, MailingModel::CheckColumn)
        .data(Qt::ToolTipRole)
        .toString()
        .toStdString();
  };
  EXPECT_EQ(tip(1), "line 8 of Farnpost.IN: bob@example.org has no row in Farnpost.CSV");
  EXPECT_TRUE(Contains(tip(2), "{Amount} is empty for carol@example.org")) << tip(2);
  const std::string summary = View().Summary->text().toStdString();
  EXPECT_TRUE(Contains(summary, "2 findings")) << summary;
}

TEST_F(MailingViewTest, TheListShowsEveryMailWithItsFilesAndWhatTheCheckFound) {
  const std::string a = dir.Write("a.txt", std::string(3000, 'a'));
  Lines control = Settings("127.0.0.1", 2525);
  control.insert(control.end(),
                 {"ann@example.org", a, dir.File("missing.pdf"), "",
                  "Bob Example <bob@example.org>", "carol@example..org", "ANN@example.org"});
  WriteControlFile(control);

  const MailingView& view = View();
  ASSERT_EQ(view.Model.Mails(), 4);
  const std::string summary = view.Summary->text().toStdString();
  for (const char* part : {"127.0.0.1:2525", "Farn Sender <sender@example.org>", "“Monthly report”",
                           "4 mails, about", "3 findings"})
    EXPECT_TRUE(Contains(summary, part)) << part << " not in " << summary;
  EXPECT_FALSE(Contains(summary, "sent before")) << summary;

  struct Row {
    std::string recipient, files, check;
  };
  const Row rows[] = {
      {"ann@example.org", "a.txt (3 KB), missing.pdf (not found)", "file not found"},
      {"Bob Example <bob@example.org>", "", "ok"},
      {"carol@example..org", "", "invalid address"},
      {"ANN@example.org", "", "listed twice (line 7)"},
  };
  for (int number = 1; number <= 4; ++number) {
    const Row& row = rows[number - 1];
    EXPECT_EQ(Shown(number, MailingModel::RecipientColumn), row.recipient);
    EXPECT_EQ(Shown(number, MailingModel::FilesColumn), row.files) << number;
    EXPECT_EQ(Shown(number, MailingModel::CheckColumn), row.check) << number;
    EXPECT_EQ(Shown(number, MailingModel::StateColumn), "waiting") << number;
  }
  // The finding itself is a rest of the mouse away.
  EXPECT_EQ(View().List->model()->index(0, MailingModel::CheckColumn).data(Qt::ToolTipRole),
            QString::fromStdString("line 9: the attachment " + dir.File("missing.pdf") +
                                   " is not found"));

  // The file changes on disk: written in place, or replaced by a new file
  // as editors save; the list follows either way.
  struct Change {
    const char* how;
    bool replace;
  };
  for (const Change change : {Change{"in place", false}, Change{"replaced", true}}) {
    control.push_back("dave" + std::to_string(control.size()) + "@example.org");
    if (change.replace) {
      std::string text;
      for (const auto& line : control)
        text += line + "\r\n";
      dir.Write("new.IN", text);
      std::filesystem::rename(dir.File("new.IN"), dir.File("Farnpost.IN"));
    } else {
      WriteControlFile(control);
    }
    const int wanted = view.Model.Mails() + 1;
    EXPECT_TRUE(PumpUntil([&] { return view.Model.Mails() == wanted; })) << change.how;
  }
  // Gone, it is said so.
  std::filesystem::remove(dir.File("Farnpost.IN"));
  EXPECT_TRUE(PumpUntil([&] { return view.Model.Mails() == 0; }));
  EXPECT_TRUE(Contains(view.Summary->text().toStdString(), "cannot be read"));
}

// A run against a real server: a recipient refused (550), one whose RCPT
// the server answers with 421 and a closed connection; the mail after it
// goes out over a new connection.
TEST_F(MailingViewTest, TheRowsFollowARunTheListShowsWhatFailedAndALaterWindowWhatWasSent) {
  SinkOptions options;
  options.RefuseRcpt = {"bob@example.org"};
  options.CloseOnRcpt = {{"dave@example.org", 1}};
  SmtpSink sink(options);
  const std::string big = dir.Write("big.bin", std::string(300000, 'b'));
  Lines control = Settings("127.0.0.1", sink.Port());
  control.insert(control.end(), {"ann@example.org", big, "bob@example.org", "carol@example.org",
                                 "dave@example.org", "erin@example.org"});
  WriteControlFile(control);

  MailingView& view = View();
  // What every mail's start finds of the rows before it.
  std::vector<std::vector<State>> atStart;
  TKVSMTP& smtp = *Form().KVSMTP1;
  smtp.OnSendStart = [this, &atStart, before = smtp.OnSendStart](TObject* sender) {
    before(sender);
    atStart.push_back(States());
  };
  // The bytes bar, as the flush that follows a piece shows it.
  int64_t largestBar = 0;
  std::string barText;
  smtp.OnPacketSent = [&, before = smtp.OnPacketSent](TObject* sender) {
    before(sender);
    view.Model.Flush();
    if (view.BytesBar->maximum() <= largestBar) return;
    largestBar = view.BytesBar->maximum();
    barText = view.BytesBar->format().toStdString();
  };
  Start();

  const auto W = State::Waiting, S = State::Sending, OK = State::Sent, F = State::Failed;
  EXPECT_EQ(atStart, (std::vector<std::vector<State>>{{S, W, W, W, W},
                                                      {OK, S, W, W, W},
                                                      {OK, F, S, W, W},
                                                      {OK, F, OK, S, W},
                                                      {OK, F, OK, F, S}}));
  EXPECT_EQ(States(), (std::vector<State>{OK, F, OK, F, OK}));
  // The bytes bar followed the large mail (it counts its bytes).
  EXPECT_GT(largestBar, 400000); // base64
  EXPECT_TRUE(std::regex_match(barText, std::regex("mail 1: .* of 4\\d\\d KB"))) << barText;
  EXPECT_EQ(view.MailsBar->value(), 5);
  EXPECT_EQ(view.MailsBar->maximum(), 5);

  // Each sent row names its Message-ID as the server received it; each
  // failed one the reason.
  const auto mails = sink.WaitForMails(3);
  ASSERT_EQ(mails.size(), 3u);
  const std::map<int, std::size_t> sent = {{1, 0}, {3, 1}, {5, 2}};
  for (const auto& [number, index] : sent) {
    const std::string id = Shown(number, MailingModel::DetailsColumn);
    EXPECT_TRUE(std::regex_match(id, std::regex("<[^<> ]+>"))) << id;
    EXPECT_TRUE(Contains(mails[index].Data, "Message-ID: " + id + "\r\n")) << number;
    EXPECT_EQ(Shown(number, MailingModel::StateColumn), "sent");
  }
  EXPECT_TRUE(Contains(Shown(2, MailingModel::DetailsColumn), "550"));
  EXPECT_TRUE(Contains(Shown(4, MailingModel::DetailsColumn), "421"));

  // What failed is found at once: only those, or first when sorted by state.
  view.OnlyProblems->setChecked(true);
  EXPECT_EQ(Order(), (std::vector<int>{2, 4}));
  EXPECT_EQ(Shown(2, MailingModel::StateColumn), "failed");
  view.OnlyProblems->setChecked(false);
  view.List->sortByColumn(MailingModel::StateColumn, Qt::AscendingOrder);
  EXPECT_EQ(Order(), (std::vector<int>{2, 4, 1, 3, 5}));

  // A window opened later shows what the journal knows of this mailing.
  ResetForm();
  const std::string summary = View().Summary->text().toStdString();
  EXPECT_TRUE(Contains(summary, "sent before: 3 of 5 accepted on ")) << summary;
  EXPECT_EQ(States(), (std::vector<State>{State::AcceptedBefore, W, State::AcceptedBefore, W,
                                          State::AcceptedBefore}));
}

// A mailing whose fields fill its text: a later window finds its mails in
// the journal under the keys the run gave them, filled text and all.
TEST_F(MailingViewTest, ALaterWindowFindsTheMailsThatFieldsFilled) {
  SmtpSink sink;
  dir.Write("Farnpost.TXT", "Dear {name|friend}, you owe {Amount}.\r\n");
  dir.Write("Farnpost.CSV", "email,Amount\r\nann@example.org,12\r\nbob@example.org,30\r\n");
  Lines control = Settings("127.0.0.1", sink.Port());
  control.insert(control.end(), {"Ann <ann@example.org>", "bob@example.org"});
  WriteControlFile(control);
  Start();
  ASSERT_EQ(sink.WaitForMails(2).size(), 2u);

  ResetForm();
  const std::string summary = View().Summary->text().toStdString();
  EXPECT_TRUE(Contains(summary, "sent before: 2 of 2 accepted on ")) << summary;
  EXPECT_EQ(States(), (std::vector<State>{State::AcceptedBefore, State::AcceptedBefore}));
}

// The connection dropped by the server: after the end of data, before its
// answer (the mail may have arrived: unknown), or in the middle of the
// text (failed); the next mail goes out over a new connection.
TEST_F(MailingViewTest, ADroppedConnectionLeavesItsMailUnknownOrFailed) {
  struct Case {
    const char* point;
    FakeSmtpServer::Fault fault;
    State second;
    const char* reason;
  };
  const Case cases[] = {
      {".", FakeSmtpServer::Fault::Close, State::Unknown, "no answer to its end of data"},
      {"RCPT", FakeSmtpServer::Fault::Close, State::Failed, "Connection lost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point);
    ResetForm();
    FakeSmtpServer::Options options;
    options.FaultAt = c.point;
    options.FaultOn = 2;
    options.FaultKind = c.fault;
    FakeSmtpServer server(options);
    Lines control = Settings("127.0.0.1", server.Port());
    control.insert(control.end(), {"ann@example.org", "bob@example.org", "carol@example.org"});
    WriteControlFile(control);
    // Filtered from the start: the list follows the rows' changes as told.
    View().OnlyProblems->setChecked(true);
    EXPECT_EQ(Order(), std::vector<int>{});
    Start();
    EXPECT_EQ(States(), (std::vector<State>{State::Sent, c.second, State::Sent}));
    EXPECT_EQ(Order(), (std::vector<int>{2}));
    EXPECT_TRUE(Contains(Shown(2, MailingModel::DetailsColumn), c.reason))
        << Shown(2, MailingModel::DetailsColumn);
    EXPECT_EQ(View().MailsBar->value(), 3);
  }
}

// Enter on a row shows the mail as the run composes it; the server then
// receives exactly these bytes, but for what every composition makes anew.
TEST_F(MailingViewTest, TheMailShownIsTheMailTheServerReceives) {
  SmtpSink sink;
  std::string binary(70000, '\0');
  for (std::size_t i = 0; i < binary.size(); ++i)
    binary[i] = static_cast<char>(i * 13 + i / 7);
  const std::string data = dir.Write("data.bin", binary);
  const std::string notes = dir.Write("notes.txt", "first line\r\n.second\r\n");
  dir.Write("Farnpost.TXT", "Dear client,\r\n.a line with a dot\r\nGrüße\r\n");
  Lines control = Settings("127.0.0.1", sink.Port());
  control.insert(control.end(), {"first@example.org", "Zoë Client <zoe@example.org>", data, notes});
  WriteControlFile(control);

  MailingView& view = View();
  view.List->setFocus();
  view.List->setCurrentIndex(view.List->model()->index(1, 0));
  Press(view.List, Qt::Key_Return);
  ASSERT_NE(view.Shown.data(), nullptr);
  const std::string shown = view.Shown->Message();
  EXPECT_TRUE(
      Contains(view.Shown->Headers->toPlainText().toStdString(), "Subject: Monthly report"));
  // The text as its reader sees it; the source as it goes out.
  EXPECT_EQ(view.Shown->Text->toPlainText().toStdString(),
            "Dear client,\n.a line with a dot\nGrüße");
  EXPECT_TRUE(Contains(shown, "Gr=C3=BC=C3=9Fe\r\n"));
  ASSERT_EQ(view.Shown->Attachments->topLevelItemCount(), 2);
  const auto item = [&](int row, int column) {
    return view.Shown->Attachments->topLevelItem(row)->text(column).toStdString();
  };
  EXPECT_EQ(item(0, 0), "data.bin");
  EXPECT_EQ(item(0, 1), "application/octet-stream");
  EXPECT_EQ(item(0, 2), "68 KB");
  EXPECT_EQ(item(1, 0), "notes.txt");
  EXPECT_EQ(item(1, 1), "text/plain");
  EXPECT_EQ(item(1, 2), "21 bytes");

  Start();
  const auto mails = sink.WaitForMails(2);
  ASSERT_EQ(mails.size(), 2u);
  // The Date, the Message-ID and the boundary's time are each
  // composition's own.
  const auto normal = [](std::string text) {
    text = std::regex_replace(text, std::regex("Date: [^\r]*"), "Date: <date>");
    text = std::regex_replace(text, std::regex("Message-ID: <[^>]*>"), "Message-ID: <id>");
    return std::regex_replace(text, std::regex("54535[0-9:]+===="), "54535<time>====");
  };
  EXPECT_EQ(normal(shown), normal(mails[1].Data));
}

TEST_F(MailingViewTest, TheOpenEntriesHandTheLogTheFolderAndTheReportToTheDesktop) {
  UrlRecorder recorder;
  QDesktopServices::setUrlHandler("file", &recorder, "Open");
  struct Unset {
    ~Unset() { QDesktopServices::unsetUrlHandler("file"); }
  } unset;
  SmtpSink sink;
  Lines control = Settings("127.0.0.1", sink.Port());
  control.push_back("ann@example.org");
  WriteControlFile(control);

  MailingView& view = View();
  Form().Run->Ledger.ReportPath = "report.csv";
  view.OpenButton->menu()->aboutToShow();
  // Nothing written yet: the log and the report are not there to open.
  EXPECT_FALSE(view.OpenLog->isEnabled());
  EXPECT_FALSE(view.OpenReport->isEnabled());
  Start();
  view.OpenButton->menu()->aboutToShow();
  ASSERT_TRUE(view.OpenLog->isEnabled());
  ASSERT_TRUE(view.OpenReport->isEnabled());
  view.OpenLog->trigger();
  view.OpenFolder->trigger();
  view.OpenReport->trigger();
  EXPECT_EQ(recorder.Opened, (Lines{dir.File("Farnpost.OUT"), dir.Path(), dir.File("report.csv")}));
}

// Thousands of mails: one model, the rows reached with the keyboard.
TEST_F(MailingViewTest, ALargeMailingIsListedAndWalkedWithTheKeyboard) {
  Lines control = Settings("127.0.0.1", 25);
  for (int i = 1; i <= 20000; ++i)
    control.push_back("r" + std::to_string(i) + "@example.org");
  WriteControlFile(control);
  MailingView& view = View();
  ASSERT_EQ(view.Model.Mails(), 20000);
  QTableView& list = *view.List;
  list.setFocus();
  list.setCurrentIndex(list.model()->index(0, 0));
  const auto current = [&list] { return list.currentIndex().siblingAtColumn(0).data().toInt(); };
  Press(&list, Qt::Key_End, Qt::ControlModifier);
  EXPECT_EQ(current(), 20000);
  Press(&list, Qt::Key_Up);
  EXPECT_EQ(current(), 19999);
  Press(&list, Qt::Key_PageUp);
  EXPECT_LT(current(), 19999);
  Press(&list, Qt::Key_Home, Qt::ControlModifier);
  EXPECT_EQ(current(), 1);
  EXPECT_EQ(Shown(20000, MailingModel::RecipientColumn), "r20000@example.org");
}

} // namespace

#include "MailingViewTest.moc"
