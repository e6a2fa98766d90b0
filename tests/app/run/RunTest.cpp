// Distribution runs through the window against a real SMTP server.
#include "tests/app/AppTesting.h"
#include "tests/support/FakeSmtpServer.h"
#include "tests/support/Isolation.h"
#include "tests/support/MimeParts.h"
#include "tests/support/SmtpSink.h"

#include <QImage>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QStatusBar>
#include <clocale>
#include <cstdio>
#include <ctime>
#include <filesystem>

namespace {

using Lines = std::vector<std::string>;

// The first line each run writes to the log: every expected log below starts with it, and a second
// run in the same log starts with it again.
std::string Header() {
  return LogHeader();
}

// A plain substring test; an empty part always matches, since find of an empty string returns 0.
bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class RunTest : public AppTest {};

// In the control file each line after the settings names a recipient or a file; a file line
// attaches that file to the recipient above it, as the expected log and attachments below show.
TEST_F(RunTest, DeliversEveryMailWithItsAttachmentsAndLogsTheRun) {
  SmtpSink sink;
  const std::string a = dir.Write("a.txt", "first attachment\r\n.\r\n");
  // Binary content with NUL, CR and LF in it: index 0 gives 0, and index 75 gives 75*7 = 525,
  // which is 13 (CR) modulo 256.
  std::string binary(100000, '\0');
  for (std::size_t i = 0; i < binary.size(); ++i)
    binary[i] = static_cast<char>(i * 7 + i / 251);
  const std::string b = dir.Write("b.bin", binary);
  // A folder where a file is expected: the log reports it as "File not found", like the missing
  // file and the empty line.
  std::filesystem::create_directory(dir.File("folder"));
  Lines control = Settings("localhost", sink.Port());
  control.insert(control.end(),
                 {"ann@example.org", a, dir.File("missing.txt"), "Bob <bob@example.org>", "",
                  dir.File("folder"), b, "carol@example.org"});
  WriteControlFile(control);

  // The lines that name no file were asked about; the sender agreed.
  dialogs.ChooseAnswer = "Send without the files";
  // The run ends before Start returns: the log and the dialogs are checked right after it.
  Start();

  // The log reaches the disk line by line: all of it is there before the close.
  const Lines runLines = {Header(),
                          ": File not found " + dir.File("missing.txt"),
                          ": Encoding " + a,
                          ": " + a + " encoded",
                          ": Host Resolved",
                          ": Connected",
                          ": Sending message...",
                          ": Success",
                          ": File not found ",
                          ": File not found " + dir.File("folder"),
                          ": Encoding " + b,
                          ": " + b + " encoded",
                          ": Sending message...",
                          ": Success",
                          ": Sending message...",
                          ": Success"};
  // Read before Close: each line is already on disk while the window is still open.
  EXPECT_EQ(LogLines(), runLines);
  // Exactly two dialogs: the Choose about the files that were not found, then one Confirm for the
  // one connection of the run.
  ASSERT_EQ(dialogs.Calls.size(), 2u);
  EXPECT_EQ(dialogs.Calls[0].Kind, "Choose");
  EXPECT_EQ(dialogs.Calls[1], (DialogCall{"Confirm", "Confirm", "Connection Required. Connect?"}));

  ASSERT_TRUE(Close());
  Lines closed = runLines;
  // Closing adds only these two lines after the run's lines.
  closed.insert(closed.end(), {": Disconnected", ": ***** END OF LOG-FILE *****"});
  EXPECT_EQ(LogLines(), closed);

  // WaitForMails may return fewer than asked; the size is asserted before any index is used.
  const auto mails = sink.WaitForMails(3);
  ASSERT_EQ(mails.size(), 3u);
  const Lines rcpts[] = {{"ann@example.org"}, {"bob@example.org"}, {"carol@example.org"}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(mails[i].Helo, "tester.localhost");
    EXPECT_EQ(mails[i].MailFrom, "sender@example.org");
    EXPECT_EQ(mails[i].RcptTo, rcpts[i]);
    // The same From, Subject, X-Mailer and body go into every mail; only the recipient and
    // attachments differ.
    EXPECT_TRUE(Contains(mails[i].Data, "From: Farn Sender <sender@example.org>\r\n"));
    EXPECT_TRUE(Contains(mails[i].Data, "Subject: Monthly report\r\n"));
    EXPECT_TRUE(Contains(mails[i].Data, std::string("X-Mailer: ") + FARNPOST_MAKER_URL + "\r\n"));
    EXPECT_TRUE(Contains(mails[i].Data, BodyLines())) << mails[i].Data.substr(0, 2000);
  }
  EXPECT_TRUE(Contains(mails[1].Data, "To: Bob <bob@example.org>\r\n"));
  EXPECT_TRUE(Contains(mails[2].Data, "\r\n\r\n\r\n" + BodyLines()));

  const auto first = ReadMimeAttachments(mails[0].Data);
  ASSERT_EQ(first.size(), 1u);
  // The first mail carries only a.txt and the second only b.bin: each file goes only with the
  // recipient above it.
  EXPECT_EQ(first[0].Name, "a.txt");
  EXPECT_EQ(first[0].Bytes, "first attachment\r\n.\r\n");
  const auto second = ReadMimeAttachments(mails[1].Data);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].FileName, "b.bin");
  EXPECT_EQ(second[0].Bytes, binary);

  // The status bar went through the stages of each mail and the byte counts.
  const auto& statuses = StatusHistory();
  // Index of the first status equal to text, or statuses.size() when the text never showed.
  const auto at = [&](const std::string& text) {
    return std::find(statuses.begin(), statuses.end(), text) - statuses.begin();
  };
  EXPECT_LT(at("Encoding " + a), at("Finished encoding " + a));
  EXPECT_LT(at("Finished encoding " + a), at("Host Resolved"));
  EXPECT_LT(at("Host Resolved"), at("Connected"));
  EXPECT_LT(at("Connected"), at("Sending message"));
  EXPECT_LT(at("Sending message"), at("Success"));
  // The first progress status, of the form "... bytes of ... sent", must come before "Success".
  const auto progress = std::find_if(statuses.begin(), statuses.end(), [](const std::string& s) {
    return Contains(s, " bytes of ") && Contains(s, " sent");
  });
  ASSERT_NE(progress, statuses.end());
  EXPECT_LT(progress - statuses.begin(), at("Success"));
  // The close leaves "Disconnected" as the last status.
  EXPECT_EQ(statuses.back(), "Disconnected");
}

// A Cancel at "Connection Required. Connect?" keeps the failure lines in
// the log, says the connection was declined, and counts the mail not sent:
// the next Start! offers to send the rest.
TEST_F(RunTest, CancelAtTheConnectionQuestionSendsNothingAndTheNextStartOffersTheRest) {
  SmtpSink sink;
  Lines control = Settings("127.0.0.1", sink.Port());
  control.insert(control.end(), {"ann@example.org", "bob@example.org", "carol@example.org"});
  WriteControlFile(control);
  // Every Confirm is answered Cancel, so each of the three mails asks once and fails.
  dialogs.ConfirmAnswer = false;

  Start();

  // The question is asked again for each mail, three times in all, rather than once per run.
  EXPECT_EQ(dialogs.Texts("Confirm"), Lines(3, "Connection Required. Connect?"));
  const std::string declined = ": Reason: Not Connected: the connection was declined";
  EXPECT_EQ(LogLines(),
            (Lines{Header(), ": ---Failure Sending Mail to ann@example.org!---", declined,
                   ": ---Failure Sending Mail to bob@example.org!---", declined,
                   ": ---Failure Sending Mail to carol@example.org!---", declined}));
  // The mails declined count neither as sent nor as failed but as "not sent", which is what the
  // next Start! offers.
  EXPECT_EQ(Form().StatusText(),
            "Run finished: 0 sent, 0 failed, 0 files not found, 3 not sent; Start! offers to send "
            "the rest");
  ASSERT_TRUE(Close());
  EXPECT_EQ(LogLines().back(), ": ***** END OF LOG-FILE *****");
  // No mail reached the server at all.
  EXPECT_TRUE(sink.Mails().empty());
}

// The server ends the connection after each mail, so each asks to connect:
// OK for ann only, and the next Start! offers bob and carol.
TEST_F(RunTest, StartAfterConnectionsDeclinedOffersTheMailsNotSent) {
  // After each accepted mail the server answers 421 and closes, so every mail needs a new
  // connection and a new Confirm.
  FakeSmtpServer server({.FaultAt = "accepted",
                         .FaultKind = FakeSmtpServer::Fault::AnswerThenClose,
                         .FaultReply = "421 4.4.2 closing\r\n"});
  Lines control = Settings("127.0.0.1", server.Port());
  control.insert(control.end(), {"ann@example.org", "bob@example.org", "carol@example.org"});
  WriteControlFile(control);
  int asked = 0;
  // Only the first Confirm says OK: asked 1 gives true, 2 and 3 give false; so only ann is
  // accepted.
  dialogs.OnDialog = [&](const DialogCall& call) {
    if (call.Kind == "Confirm") dialogs.ConfirmAnswer = ++asked == 1;
  };
  Start();
  ASSERT_TRUE(Close());
  ASSERT_EQ(server.Messages().size(), 1u);
  EXPECT_EQ(asked, 3);

  // A fresh form with no answer hook, confirming every question, for the second run.
  ResetForm();
  dialogs.OnDialog = nullptr;
  dialogs.ConfirmAnswer = true;
  Start();
  ASSERT_TRUE(Close());
  const Lines chosen = dialogs.Texts("Choose");
  ASSERT_EQ(chosen.size(), 1u);
  // The Choose text counts what the server accepted: 1 of 3, leaving bob and carol.
  EXPECT_NE(chosen[0].find("ended with 1 of 3 mails accepted. Send only the 2 mails not yet "
                           "accepted?"),
            std::string::npos)
      << chosen[0];
  // Pumps the event loop until the server holds all three, ann from the first run and the two sent
  // now.
  ASSERT_TRUE(PumpUntil([&] { return server.Messages().size() == 3u; }));
  EXPECT_NE(server.Messages()[1].find("To: bob@example.org"), std::string::npos);
  EXPECT_NE(server.Messages()[2].find("To: carol@example.org"), std::string::npos);
}

TEST_F(RunTest, AnUnknownHostCanBeReplacedInTheInputDialog) {
  SKIP_UNLESS_LOOPBACK_ONLY("a DNS query for no-such-host.invalid");
  SmtpSink sink;
  Lines control = Settings("no-such-host.invalid", sink.Port());
  control.insert(control.end(), {"ann@example.org", "bob@example.org"});
  WriteControlFile(control);
  // The one answer given to the host dialog; a second Input would find no answer left.
  dialogs.InputAnswers = {"127.0.0.1"};

  Start();

  // The Input dialog is the second dialog call of the run.
  EXPECT_EQ(dialogs.Calls[1], (DialogCall{"Input", "Invalid Host!", "Specify a new host:"}));
  EXPECT_EQ(dialogs.Texts("Input").size(), 1u);
  // The new host is kept in the control, so the second mail neither fails the lookup nor asks
  // again.
  EXPECT_EQ(Form().KVSMTP1->Host, "127.0.0.1");
  EXPECT_EQ(LogLines(), (Lines{Header(), ": Connected", ": Sending message...", ": Success",
                               ": Sending message...", ": Success"}));
  EXPECT_EQ(sink.WaitForMails(2).size(), 2u);
}

TEST_F(RunTest, AnUnknownHostLeftUnansweredFailsTheMails) {
  SKIP_UNLESS_LOOPBACK_ONLY("a DNS query for no-such-host.invalid");
  // Port 25 is never reached: the lookup of the host fails first.
  Lines control = Settings("no-such-host.invalid", 25);
  control.insert(control.end(), {"ann@example.org", "bob@example.org"});
  WriteControlFile(control);

  Start();

  // With no InputAnswers the dialog goes unanswered, and each mail asks anew.
  EXPECT_EQ(dialogs.Texts("Input").size(), 2u); // asked again for the second mail
  Lines log = LogLines();
  ASSERT_EQ(log.size(), 5u);
  // Whether the name server said no or could not be asked, the host is named.
  for (const std::size_t reason : {2, 4}) {
    EXPECT_EQ(log[reason].rfind(": Reason: host not found: no-such-host.invalid", 0), 0u)
        << log[reason];
    log[reason] = "reason";
  }
  EXPECT_EQ(log, (Lines{Header(), ": ---Failure Sending Mail to ann@example.org!---", "reason",
                        ": ---Failure Sending Mail to bob@example.org!---", "reason"}));
}

TEST_F(RunTest, ARefusedRecipientIsShownThenLoggedAndTheRunGoesOn) {
  SinkOptions refusing;
  refusing.RefuseRcpt = {"bob@example.org"};
  SmtpSink sink(refusing);
  Lines control = Settings("127.0.0.1", sink.Port());
  control.insert(control.end(), {"ann@example.org", "bob@example.org", "carol@example.org"});
  WriteControlFile(control);
  Lines logAtBox;
  // A snapshot of the log at the moment the message box opens.
  dialogs.OnDialog = [&](const DialogCall& call) {
    if (call.Kind == "Message") logAtBox = LogLines();
  };

  Start();

  EXPECT_EQ(dialogs.Calls.back(), (DialogCall{"Message", "Farnpost Vers.1.0",
                                              "Recipient \"bob@example.org\" not found"}));
  EXPECT_EQ(logAtBox.back(), ": Sending message..."); // the box comes before its log line
  // After bob fails, the same connection goes on to carol: no new "Connected" line.
  EXPECT_EQ(LogLines(), (Lines{Header(), ": Connected", ": Sending message...", ": Success",
                               ": Sending message...", ": Recipient \"bob@example.org\" not found",
                               ": ---Failure Sending Mail to bob@example.org!---",
                               ": Reason: 550 5.1.1 Mailbox unavailable", ": Sending message...",
                               ": Success"}));
  const auto mails = sink.WaitForMails(2);
  ASSERT_EQ(mails.size(), 2u);
  // Bob's mail was never stored, so the second stored mail is carol's.
  EXPECT_EQ(mails[1].RcptTo, Lines{"carol@example.org"});
}

TEST_F(RunTest, AMissingControlFileIsReportedWithItsCodeAndWhereItWasLookedFor) {
  // No control file was written: the open fails with error code 2, shown and then logged along
  // with the path tried.
  Start();
  EXPECT_EQ(dialogs.Calls, (std::vector<DialogCall>{{"Information", "Information",
                                                     "Input/Output Error 2 opening Input File"}}));
  const Lines log = {Header(), ": Input/Output Error 2 opening Input File",
                     ": Control file tried: " + dir.File("Farnpost.IN")};
  EXPECT_EQ(LogLines(), log);
  EXPECT_EQ(Form().StatusText(), ""); // no run: no summary

  // The control file was never opened: the close has nothing to report.
  dialogs.Calls.clear();
  ASSERT_TRUE(Close());
  // The close shows no dialog at all.
  EXPECT_EQ(dialogs.Calls, std::vector<DialogCall>{});
  Lines closed = log;
  closed.push_back(": ***** END OF LOG-FILE *****");
  EXPECT_EQ(LogLines(), closed);
}

TEST_F(RunTest, TheLogsDateAndTimesFollowTheLocale) {
  for (const char* locale : {"C", "en_US.UTF-8", "ja_JP.UTF-8"}) {
    SCOPED_TRACE(locale);
    // setlocale returns null when the locale is not installed; that locale is then reported and
    // skipped.
    if (!std::setlocale(LC_TIME, locale)) {
      ADD_FAILURE() << "the locale is missing; scripts/install-deps generates it";
      continue;
    }
    // A run without a control file: the header and one line.
    const std::time_t before = std::time(nullptr);
    Start();
    const std::time_t after = std::time(nullptr);
    // Set back to "C" straight after the run, so nothing else in the test formats times in the
    // tried locale.
    std::setlocale(LC_TIME, "C");

    const std::string log = ReadFile(dir.File("Farnpost.OUT"));
    const std::size_t first = log.find("\r\n");
    ASSERT_NE(first, std::string::npos) << log;
    const std::string header = log.substr(0, first);
    // The second log line: from just after the first CR LF up to the next one.
    const std::string line = log.substr(first + 2, log.find("\r\n", first + 2) - first - 2);
    const std::string text = ": Input/Output Error 2 opening Input File";
    ASSERT_GT(line.size(), text.size()) << line;
    EXPECT_EQ(line.substr(line.size() - text.size()), text);
    // What precedes ": Input/Output Error..." is the time text alone.
    const std::string stamp = line.substr(0, line.size() - text.size());
    bool dated = false, timed = false;
    // A second tick during the run still matches: any second from before to after may give the
    // date and time text.
    for (std::time_t at = before; at <= after; ++at) {
      std::tm local{};
      localtime_r(&at, &local);
      dated = dated || header == "***** Log file generated " + KnownDateText(locale, local) +
                                     " by Farnpost *****";
      timed = timed || stamp == KnownTimeText(locale, local);
    }
    EXPECT_TRUE(dated) << header;
    EXPECT_TRUE(timed) << stamp;
    // A fresh form for the next locale, so each run's log is checked on its own.
    ResetForm();
  }
}

TEST_F(RunTest, APortMayBeWrittenInHexadecimal) {
  FakeSmtpServer server({});
  // Sixteen bytes hold the hex text of any port and its terminator; port 2525, for example, gives
  // "9DD" and "9dd".
  char upper[16], lower[16];
  std::snprintf(upper, sizeof upper, "%X", server.Port());
  std::snprintf(lower, sizeof lower, "%x", server.Port());
  // Four spellings: "$" with upper case, "0x" and "0X", and "$" after leading blanks.
  for (const std::string& line : {"$" + std::string(upper), "0x" + std::string(lower),
                                  "0X" + std::string(upper), "  $" + std::string(lower)}) {
    SCOPED_TRACE(line);
    Lines control = Settings("127.0.0.1", 25);
    // Index 1 of the settings is the port line, in place of the 25 written by Settings.
    control[1] = line;
    control.push_back("ann@example.org");
    WriteControlFile(control);

    Start();

    EXPECT_EQ(Form().KVSMTP1->Port, server.Port());
    EXPECT_EQ(LogLines(), (Lines{Header(), ": Connected", ": Sending message...", ": Success"}));
    ResetForm();
  }
  // One mail per spelling reached the same server: four.
  EXPECT_EQ(server.Messages().size(), 4u);
}

TEST_F(RunTest, AnEmptyPortLineEndsTheRunInTheErrorBox) {
  // Seven lines: host, an empty port, the HELO name, the sender's name, address and subject, then
  // one recipient.
  WriteControlFile({"127.0.0.1", "", "id", "name", "a@b", "subject", "x@y"});
  Start();
  EXPECT_EQ(dialogs.Calls, (std::vector<DialogCall>{{"Error", "Farnpost Vers.1.0",
                                                     "'' is not a valid integer value."}}));
  // The error box ends the run before any mail line is logged.
  EXPECT_EQ(LogLines(), Lines{Header()});
  EXPECT_TRUE(Form().isVisible()); // the window goes on
}

TEST_F(RunTest, ASixLineControlFileSendsOnceToAnEmptyRecipient) {
  SmtpSink sink;
  // Only the six settings lines, with no recipient line: the run still makes one attempt, to an
  // empty address.
  WriteControlFile(Settings("127.0.0.1", sink.Port()));
  Start();
  // No recipient address: no RCPT, and no DATA either.
  EXPECT_EQ(LogLines(), (Lines{Header(), ": Connected", ": Sending message...",
                               ": ---Failure Sending Mail to !---",
                               ": Reason: No recipient address to send to"}));
}

TEST_F(RunTest, ASecondStartDuringARunIsRefusedAndALaterRunContinuesTheLog) {
  SmtpSink sink;
  Lines control = Settings("127.0.0.1", sink.Port());
  control.push_back("ann@example.org");
  WriteControlFile(control);
  dialogs.OnDialog = [&](const DialogCall& call) {
    // Clicking Start! while the run waits at the Confirm dialog is refused with an information
    // box.
    if (call.Kind == "Confirm") Form().Button1->click(); // while the run waits for the answer
  };

  Start();
  EXPECT_EQ(dialogs.Texts("Information"), Lines{"A distribution run is already in progress."});
  dialogs.OnDialog = nullptr;
  // The second Start! asks about the mailing already sent; this answer sends it again.
  dialogs.ChooseAnswer = "Send it again";
  Start(); // after the run: the log goes on, the first run's lines stay

  const Lines once = {Header(), ": Connected", ": Sending message...", ": Success"};
  // The second run appends its own header to the same log; its lines carry no "Connected" line.
  EXPECT_EQ(LogLines(), (Lines{once[0], once[1], once[2], once[3], Header(), ": Sending message...",
                               ": Success"}));
  EXPECT_EQ(sink.WaitForMails(2).size(), 2u);
}

TEST_F(RunTest, StatusTextsShowAndAreLoggedOnceTheLevelLetsThemThrough) {
  SmtpSink sink;
  Lines control = Settings("127.0.0.1", sink.Port());
  control.push_back("ann@example.org");
  WriteControlFile(control);
  // At report level 8 the status texts, server replies among them, go into the log.
  Form().KVSMTP1->ReportLevel = 8;

  Start();

  const Lines log = LogLines();
  // Reply lines are reported too, without their line end.
  for (const char* text : {": Status = Connecting", ": Status = Transaction",
                           ": Status = SendStream", ": Status = 250 Message accepted"})
    EXPECT_NE(std::find(log.begin(), log.end(), text), log.end()) << text;
  // That one status text is not logged even at this level.
  EXPECT_EQ(std::find(log.begin(), log.end(), ": Status = Checking Error In Error Manager"),
            log.end());
}

// What the screen shows of a widget: the window's pixels as the event loop
// last painted them (the offscreen platform keeps them in the window's
// backing store), cut to the widget. grab() would paint it afresh instead.
QImage OnScreen(QWidget& widget) {
  QWidget& window = *widget.window();
  const QPixmap shot = window.screen()->grabWindow(window.winId());
  // The widget's rectangle in window coordinates: its top-left corner mapped into the window, with
  // its own size.
  const QRect area(widget.mapTo(&window, QPoint(0, 0)), widget.size());
  // Both images are converted to RGB32 so OnScreen and Painted compare pixels in one format.
  return shot.copy(area).toImage().convertToFormat(QImage::Format_RGB32);
}

// Renders the widget afresh now, for comparison with what the screen last showed.
QImage Painted(QWidget& widget) {
  return widget.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

TEST_F(RunTest, ALongStatusTextLeavesTheWindowsSizeAndTheLastTextIsDrawn) {
  SmtpSink sink;
  // A 150-character folder and a 100-character file name make "Finished encoding <path>" far wider
  // than the status bar.
  const std::string folder = dir.File(std::string(150, 'd'));
  std::filesystem::create_directory(folder);
  const std::string file = folder + "/" + std::string(100, 'f') + ".txt";
  // dir.Write takes a path relative to the folder: the folder path and its slash are cut off.
  dir.Write(file.substr(dir.Path().size() + 1), "attached\r\n");
  Lines control = Settings("127.0.0.1", sink.Port());
  control.insert(control.end(), {"ann@example.org", file});
  WriteControlFile(control);
  TForm1& form = Form();
  const QSize size = form.size();
  QStatusBar& bar = *form.StatusBar1;
  // The empty bar, once the event loop has painted the window.
  ASSERT_TRUE(PumpUntil([&] { return OnScreen(bar) == Painted(bar); }));
  const QImage empty = OnScreen(bar);

  Start();

  EXPECT_NE(std::find(StatusHistory().begin(), StatusHistory().end(), "Finished encoding " + file),
            StatusHistory().end());
  // The window keeps its size: the long text is cut at the bar's end rather than widening it.
  EXPECT_EQ(form.size(), size); // the text is cut at the bar's end instead
  EXPECT_EQ(form.StatusText(), "Run finished: 1 sent, 0 failed, 0 files not found");
  // The event loop repaints the bar by itself: the screen comes to show
  // exactly the last text.
  EXPECT_TRUE(PumpUntil([&] { return OnScreen(bar) == Painted(bar); }, std::chrono::seconds(5)));
  // The final text left pixels on the bar: it differs from the empty bar.
  EXPECT_NE(OnScreen(bar), empty);
}

} // namespace
