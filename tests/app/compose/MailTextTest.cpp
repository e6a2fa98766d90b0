// Control files from ordinary people, through the window to a real SMTP
// server, each mail read back as mail clients read it (Python's email
// package) and as munpack unpacks it: names with commas, texts and file names
// beyond ASCII in UTF-8 and in Latin-1, file names with ":" and "\", a
// byte-order mark, blanks around the settings, ports out of range, a binary
// file named .csv, and a desktop set to Japanese.
#include "platform/SysUtils.h"
#include "tests/app/AppTesting.h"
#include "tests/support/MailReaders.h"
#include "tests/support/SmtpSink.h"

#include <algorithm>
#include <clocale>
#include <regex>

namespace {

using Lines = std::vector<std::string>;

std::string Header() {
  return LogHeader();
}

struct File {
  std::string name; // as on disk, any bytes but "/"
  std::string content;
  std::string readName; // the name a client shows, UTF-8
  // munpack knows neither encoded words nor filename*: it takes the name
  // parameter as it stands, and writes blanks, quotes, "?", "\" and bytes
  // above 127 as X.
  std::string munpackName;
  // Not text, whatever its name says.
  bool binary = false;
};

struct ReaderCase {
  const char* what;
  std::string senderName; // line 4
  std::string subject;    // line 6
  std::string recipient;  // line 7
  std::vector<File> files;
  ReadMailbox from; // as read back, UTF-8
  std::string subjectRead;
  ReadMailbox to;
};

void PrintTo(const ReaderCase& c, std::ostream* out) {
  *out << c.what;
}

std::string Times(const std::string& text, int n) {
  std::string all;
  for (int i = 0; i < n; ++i)
    all += text;
  return all;
}

const std::string kLongUtf8 = Times("Preisänderung 価格改定 ", 6);

// A spreadsheet's export gone wrong: line ends and bytes that no text holds.
const std::string kBinaryCsv = [] {
  const char bytes[] = "Nr;Betrag\r\n1;\0\x01\xff\r\n\r\n2;\x80\n";
  return std::string(bytes, sizeof bytes - 1);
}();

const ReaderCase ReaderCases[] = {
    {"CommasInNames",
     "Smith, John",
     "Monthly report",
     "Doe, Jane <jane@example.org>",
     {{"a.txt", "plain\r\n", "a.txt", "a.txt"}},
     {"Smith, John", "sender@example.org"},
     "Monthly report",
     {"Doe, Jane", "jane@example.org"}},
    {"Utf8",
     "Jörg Müller, Köln",
     kLongUtf8,
     "Zoë Ång <zoe@example.org>",
     {{"Prüfung ä.txt", "umlaut\r\n", "Prüfung ä.txt", "=XUTF-8XBXUHLDvGZ1bmcgw6QudHh0X="},
      {"価格.bin", std::string("\0\xff\x80", 3), "価格.bin", "=XUTF-8XBX5L6h5qC8LmJpbg==X="}},
     {"Jörg Müller, Köln", "sender@example.org"},
     kLongUtf8,
     {"Zoë Ång", "zoe@example.org"}},
    {"Latin1",
     "J\xf6rg M\xfcller",
     "Preis\xe4nderung \x80 5",
     "Zo\xeb <zoe@example.org>",
     {{"Preis\xe4.txt", "latin\r\n", "Preisä.txt", "=Xwindows-1252XBXUHJlaXPkLnR4dA==X="}},
     {"Jörg Müller", "sender@example.org"},
     "Preisänderung € 5",
     {"Zoë", "zoe@example.org"}},
    {"BinaryCsv",
     "Farn Sender",
     "Rechnungen",
     "ann@example.org",
     {{"Rechnung März.csv", kBinaryCsv, "Rechnung März.csv",
       "=XUTF-8XBXUmVjaG51bmcgTcOkcnouY3N2X=", true},
      {"table.csv", "Nr;Betrag\r\n1;5\r\n", "table.csv", "table.csv"}},
     {"Farn Sender", "sender@example.org"},
     "Rechnungen",
     {"", "ann@example.org"}},
    {"SeparatorsInFileNames",
     "Farn Sender",
     "Monthly report",
     "ann@example.org",
     {{"Meeting 10:30.txt", "meeting\r\n", "Meeting 10:30.txt", "MeetingX10:30.txt"},
      {"back\\slash.txt", "back\r\n", "back\\slash.txt", "backXslash.txt"},
      {"C:report.txt", "drive\r\n", "C:report.txt", "C:report.txt"}},
     {"Farn Sender", "sender@example.org"},
     "Monthly report",
     {"", "ann@example.org"}},
};

class ReaderTest : public AppTest, public testing::WithParamInterface<ReaderCase> {};

TEST_P(ReaderTest, ReadersGetNamesTextsAndFilesBack) {
  const ReaderCase& c = GetParam();
  SmtpSink sink;
  Lines control = Settings("127.0.0.1", sink.Port());
  control[3] = c.senderName;
  control[5] = c.subject;
  control.push_back(c.recipient);
  for (const auto& file : c.files)
    control.push_back(dir.Write(file.name, file.content));
  // The mail after the first one must come out just the same.
  control.push_back(c.recipient);
  for (const auto& file : c.files)
    control.push_back(dir.File(file.name));
  WriteControlFile(control);

  Start();
  ASSERT_TRUE(Close());

  const Lines log = LogLines();
  EXPECT_EQ(std::count(log.begin(), log.end(), ": Success"), 2) << testing::PrintToString(log);
  const auto mails = sink.WaitForMails(2);
  ASSERT_EQ(mails.size(), 2u);
  for (const auto& mail : mails) {
    EXPECT_EQ(mail.RcptTo, Lines{c.to.Address});
    const ReadMail read = ReadWithPython(mail.Data);
    EXPECT_EQ(read.From, std::vector<ReadMailbox>{c.from});
    EXPECT_EQ(read.To, std::vector<ReadMailbox>{c.to});
    EXPECT_EQ(read.Subject, c.subjectRead);
    EXPECT_EQ(read.Defects, Lines{});
    ASSERT_EQ(read.Attachments.size(), c.files.size());
    const auto unpacked = ReadWithMunpack(mail.Data);
    ASSERT_EQ(unpacked.size(), c.files.size());
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      EXPECT_EQ(read.Attachments[i].FileName, c.files[i].readName);
      EXPECT_EQ(read.Attachments[i].Name, c.files[i].readName);
      EXPECT_EQ(read.Attachments[i].Bytes, c.files[i].content);
      EXPECT_EQ(unpacked[i].Name, c.files[i].munpackName);
      // Declared as text, a file is written by munpack with this system's line ends.
      std::string unpackedBytes = c.files[i].content;
      const std::string& name = c.files[i].readName;
      if ((name.ends_with(".txt") || name.ends_with(".csv")) && !c.files[i].binary)
        std::erase(unpackedBytes, '\r');
      EXPECT_EQ(unpacked[i].Bytes, unpackedBytes);
    }
    // Header lines that hold encoded words stay within 76 characters.
    const std::string header = mail.Data.substr(0, mail.Data.find("\r\n\r\n"));
    std::size_t start = 0;
    for (std::size_t end; (end = header.find("\r\n", start)) != std::string::npos; start = end + 2)
      if (header.find("=?", start) < end) {
        EXPECT_LE(end - start, 76u) << header.substr(start, end - start);
      }
  }
}

INSTANTIATE_TEST_SUITE_P(MailText, ReaderTest, testing::ValuesIn(ReaderCases),
                         [](const testing::TestParamInfo<ReaderCase>& info) {
                           return std::string(info.param.what);
                         });

class MailTextTest : public AppTest {};

TEST_F(MailTextTest, ByteOrderMarkAndBlanksAroundSettingsAndAddresses) {
  SmtpSink sink;
  const std::string file = dir.Write("a.txt", "attached\r\n");
  WriteControlFile({"\xEF\xBB\xBFlocalhost \t", "\t " + std::to_string(sink.Port()) + " ",
                    "tester.localhost", "Farn Sender", " sender@example.org\t", "Monthly report",
                    "  carol@example.org  ", file, "\tDan <dan@example.org> "});

  Start();
  ASSERT_TRUE(Close());

  EXPECT_EQ(LogLines(),
            (Lines{Header(), ": Encoding " + file, ": " + file + " encoded", ": Host Resolved",
                   ": Connected", ": Sending message...", ": Success", ": Sending message...",
                   ": Success", ": Disconnected", ": ***** END OF LOG-FILE *****"}));
  const auto mails = sink.WaitForMails(2);
  ASSERT_EQ(mails.size(), 2u);
  const std::string to[] = {"carol@example.org", "Dan <dan@example.org>"};
  const std::string rcpt[] = {"carol@example.org", "dan@example.org"};
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(mails[i].MailFrom, "sender@example.org");
    EXPECT_EQ(mails[i].RcptTo, Lines{rcpt[i]});
    EXPECT_EQ(
        mails[i].Data.rfind("From: Farn Sender <sender@example.org>\r\nTo: " + to[i] + "\r\n", 0),
        0u)
        << mails[i].Data.substr(0, 200);
  }
}

TEST_F(MailTextTest, PortsOutsideOneTo65535AreRefusedAndNothingIsSent) {
  SmtpSink sink;
  // Cut to 16 bits, the second would reach the server.
  for (const std::string& port :
       Lines{"0", std::to_string(sink.Port() + 65536), "-1", " 70000\t"}) {
    ResetForm();
    Lines control = Settings("127.0.0.1", 25);
    control[1] = port;
    control.push_back("ann@example.org");
    WriteControlFile(control);

    Start();

    std::string shown = port;
    std::erase_if(shown, [](char c) { return c == ' ' || c == '\t'; });
    const std::string text = "'" + shown + "' is not a valid port number (1 to 65535)";
    // Ending in ")", the text gets no full stop in the error box.
    EXPECT_EQ(dialogs.Texts("Error"), Lines{text});
    EXPECT_EQ(dialogs.Calls.size(), 1u);
    EXPECT_EQ(LogLines(), (Lines{Header(), ": " + text}));
    EXPECT_TRUE(Form().isVisible());
    EXPECT_EQ(sink.Count(), 0);
  }
  // The same window sends once the port is right.
  ResetForm();
  Lines control = Settings("127.0.0.1", sink.Port());
  control.push_back("ann@example.org");
  WriteControlFile(control);
  Start();
  ASSERT_TRUE(Close());
  const auto mails = sink.WaitForMails(1);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].RcptTo, Lines{"ann@example.org"});
}

TEST_F(MailTextTest, UnderAJapaneseLocaleTheBoundaryStaysAscii) {
  const std::string saved = std::setlocale(LC_TIME, nullptr);
  ASSERT_NE(std::setlocale(LC_TIME, "ja_JP.UTF-8"), nullptr)
      << "the ja_JP.UTF-8 locale is missing; scripts/install-deps generates it";
  struct Restore {
    std::string locale;
    ~Restore() { std::setlocale(LC_TIME, locale.c_str()); }
  } restore{saved};
  const std::string localTime = platform::TimeText();
  ASSERT_NE(localTime.find("\xE6\x99\x82"), std::string::npos) << localTime; // 時

  SmtpSink sink;
  Lines control = Settings("127.0.0.1", sink.Port());
  control.insert(control.end(), {"ann@example.org", dir.Write("one.txt", "first\r\n"),
                                 dir.Write("two.bin", std::string(1000, '\x01'))});
  WriteControlFile(control);

  Start();
  ASSERT_TRUE(Close());

  const auto mails = sink.WaitForMails(1);
  ASSERT_EQ(mails.size(), 1u);
  const std::string& data = mails[0].Data;
  EXPECT_TRUE(
      std::regex_search(data, std::regex("boundary=\"={20}54535\\d\\d:\\d\\d:\\d\\d====\"\r\n")))
      << data.substr(0, 400);
  const ReadMail read = ReadWithPython(data);
  EXPECT_EQ(read.Defects, Lines{});
  ASSERT_EQ(read.Attachments.size(), 2u);
  EXPECT_EQ(read.Attachments[0].Bytes, "first\r\n");
  EXPECT_EQ(read.Attachments[1].Bytes, std::string(1000, '\x01'));
  EXPECT_EQ(ReadWithMunpack(data).size(), 2u);
  // The log keeps the locale's own time text.
  const std::string log = ReadFile(dir.File("Farnpost.OUT"));
  EXPECT_NE(log.find("\xE7\xA7\x92: Success\r\n"), std::string::npos) << log; // 秒
}

} // namespace
