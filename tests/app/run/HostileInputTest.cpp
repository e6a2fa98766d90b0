// Hostile control files through the window: mixed line ends, NUL bytes in
// every kind of line, lines of 1 MB and of 10 MB, 100000 recipients, and attachment
// paths that name no readable regular file or stop doing so before the send.
// Nothing the user did not write as a line break may split a line on the
// wire, nothing may hang, and every refusal must show in the log.
#include "platform/SysUtils.h"
#include "tests/app/AppTesting.h"
#include "tests/support/FakeSmtpServer.h"
#include "tests/support/FileRights.h"
#include "tests/support/MimeParts.h"
#include "tests/support/SmtpSink.h"

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Lines = std::vector<std::string>;

std::string Nul(const char* before, const char* after) {
  return std::string(before) + '\0' + after;
}

class HostileInputTest : public AppTest {
protected:
  // Lines that name no file are the input here: the sender sends anyway.
  HostileInputTest() { dialogs.ChooseAnswer = "Send without the files"; }

  // The log's lines after the header, each without its time text; read
  // without patterns, since a line may be megabytes long.
  Lines RawLogBody() const {
    const std::string log = ReadFile(dir.File("Farnpost.OUT"));
    Lines lines;
    std::size_t at = log.find("\r\n");
    while (at != std::string::npos && at + 2 < log.size()) {
      const std::size_t end = log.find("\r\n", at + 2);
      const std::string line = log.substr(at + 2, end - at - 2);
      const std::size_t text = line.find(": ");
      lines.push_back(text == std::string::npos ? line : line.substr(text));
      at = end;
    }
    return WithoutCheckAndMessageIds(lines);
  }

  static Lines Outcomes(const Lines& log) {
    Lines outcomes;
    for (const auto& line : log)
      if (line == ": Success" || line.rfind(": ---Failure Sending Mail to ", 0) == 0)
        outcomes.push_back(line);
    return outcomes;
  }

  // The log shows a NUL as it shows every control character: \x00.
  static std::string Failure(const std::string& recipient) {
    std::string shown;
    for (const char c : recipient)
      shown += c == '\0' ? std::string("\\x00") : std::string(1, c);
    return ": ---Failure Sending Mail to " + shown + "!---";
  }
};

TEST_F(HostileInputTest, MixedLineEndsSplitLinesAndNothingElse) {
  SmtpSink sink;
  const std::string file = dir.Write("a.txt", "attached\r\n");
  dir.Write("Farnpost.IN", "127.0.0.1\r" + std::to_string(sink.Port()) +
                               "\ntester.localhost\r\nFarn Sender\rsender@example.org\n"
                               "Monthly report\r\nann@example.org\r" +
                               file + "\nbob@example.org\r\n\rcarol@example.org");

  Start();
  ASSERT_TRUE(Close());

  EXPECT_EQ(RawLogBody(), (Lines{": Encoding " + file, ": " + file + " encoded", ": Connected",
                                 ": Sending message...", ": Success", ": File not found ",
                                 ": Sending message...", ": Success", ": Sending message...",
                                 ": Success", ": Disconnected", ": ***** END OF LOG-FILE *****"}));
  const auto mails = sink.WaitForMails(3);
  ASSERT_EQ(mails.size(), 3u);
  const Lines recipients = {"ann@example.org", "bob@example.org", "carol@example.org"};
  for (std::size_t i = 0; i < mails.size(); ++i) {
    EXPECT_EQ(mails[i].Helo, "tester.localhost");
    EXPECT_EQ(mails[i].MailFrom, "sender@example.org");
    EXPECT_EQ(mails[i].RcptTo, Lines{recipients[i]});
    EXPECT_NE(mails[i].Data.find("From: Farn Sender <sender@example.org>\r\nTo: " + recipients[i] +
                                 "\r\nSubject: Monthly report\r\n"),
              std::string::npos);
  }
  const auto parts = ReadMimeAttachments(mails[0].Data);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].Bytes, "attached\r\n");
}

// A NUL byte in one line of the control file. A command must never be cut at
// it (it would go out without its line end and the dialogue would hang), and
// a header value holding one is refused before anything of the mail is sent.
struct NulCase {
  const char* name;
  int line; // 0-based line of the control file
  std::string text;
  const char* outcomes; // per mail: S success, F failure
  std::string header;   // a header line every delivered mail holds
};

void PrintTo(const NulCase& c, std::ostream* out) {
  *out << c.name;
}

class NulTest : public HostileInputTest, public testing::WithParamInterface<NulCase> {};

TEST_P(NulTest, NeverCutsACommandAndShowsEveryRefusal) {
  const NulCase& c = GetParam();
  FakeSmtpServer server({});
  Lines control = Settings("127.0.0.1", server.Port());
  control.insert(control.end(), {"ann@example.org", "bob@example.org", "carol@example.org"});
  control[static_cast<std::size_t>(c.line)] = c.text;
  WriteControlFile(control);

  Start();
  ASSERT_TRUE(Close());

  Lines expected;
  for (int i = 0; i < 3; ++i)
    expected.push_back(c.outcomes[i] == 'S' ? ": Success" : Failure(control[6 + i]));
  EXPECT_EQ(Outcomes(RawLogBody()), expected);
  for (const auto& command : server.Commands()) {
    EXPECT_EQ(command.find('\0'), std::string::npos);
    const std::string verb = command.substr(0, 4);
    EXPECT_TRUE(verb == "HELO" || verb == "RSET" || verb == "MAIL" || verb == "RCPT" ||
                verb == "DATA" || verb == "QUIT")
        << command;
  }
  const auto messages = server.Messages();
  EXPECT_EQ(messages.size(), static_cast<std::size_t>(std::count(c.outcomes, c.outcomes + 3, 'S')));
  for (const auto& message : messages)
    EXPECT_NE(message.find(c.header + "\r\n"), std::string::npos);
}

const NulCase NulCases[] = {
    {"InTheHeloId", 2, Nul("tester", ".localhost"), "FFF",
     "From: Farn Sender <sender@example.org>"},
    {"InTheSenderName", 3, Nul("Farn", " Sender"), "FFF", "Subject: Monthly report"},
    {"InTheSenderAddress", 4, Nul("sender", "@example.org"), "FFF", "Subject: Monthly report"},
    {"InTheSubject", 5, Nul("Monthly", " report"), "FFF", "Subject: Monthly report"},
    {"InARecipient", 7, Nul("bob", "@example.org"), "SFS", "Subject: Monthly report"},
};

INSTANTIATE_TEST_SUITE_P(Nul, NulTest, testing::ValuesIn(NulCases),
                         [](const testing::TestParamInfo<NulCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(HostileInputTest, ANulInAnAttachmentPathNamesNoFile) {
  FakeSmtpServer server({});
  const std::string file = dir.Write("a.txt", "attached");
  const std::string path = file + std::string(1, '\0') + "ignored";
  Lines control = Settings("127.0.0.1", server.Port());
  control.insert(control.end(), {"ann@example.org", path});
  WriteControlFile(control);

  Start();
  ASSERT_TRUE(Close());

  // The log shows the NUL as it shows every control character.
  EXPECT_EQ(RawLogBody(), (Lines{": File not found " + file + "\\x00ignored", ": Connected",
                                 ": Sending message...", ": Success", ": Disconnected",
                                 ": ***** END OF LOG-FILE *****"}));
}

TEST_F(HostileInputTest, ALineOfTenMegabytesIsRefusedBeforeAnythingIsSent) {
  const std::string huge(10 << 20, 'x');
  FakeSmtpServer server({});
  Lines control = Settings("127.0.0.1", server.Port());
  control.insert(control.end(), {"ann@example.org", "bob@example.org", huge, "carol@example.org"});
  WriteControlFile(control);

  Start();

  const std::string refusal = "Line 9 of Farnpost.IN is longer than 1048576 characters";
  EXPECT_EQ(dialogs.Texts("Error"), Lines{refusal + "."});
  EXPECT_EQ(RawLogBody(), Lines{": " + refusal});
  ASSERT_TRUE(Close());
  EXPECT_EQ(server.Connections(), 0);
}

TEST_F(HostileInputTest, LinesAsLongAsAllowed) {
  const std::string longest(1 << 20, 'x');
  const std::string longestRecipient = longest.substr(12) + "@example.org";
  FakeSmtpServer server({});
  Lines control = Settings("127.0.0.1", server.Port());
  control.insert(control.end(),
                 {"ann@example.org", longest, longestRecipient, "carol@example.org"});
  WriteControlFile(control);

  Start();
  ASSERT_TRUE(Close());

  // As a path it names no file; as a recipient it makes a command too long
  // to send whole, so that mail fails and the next one goes out as usual.
  const Lines log = RawLogBody();
  ASSERT_GE(log.size(), 2u);
  EXPECT_TRUE(log[0] == ": File not found " + longest);
  EXPECT_EQ(Outcomes(log), (Lines{": Success", Failure(longestRecipient), ": Success"}));
  EXPECT_EQ(log.back(), ": ***** END OF LOG-FILE *****");
  EXPECT_EQ(server.Messages().size(), 2u);
  for (const auto& command : server.Commands())
    EXPECT_LT(command.size(), 100u);
}

TEST_F(HostileInputTest, AHundredThousandRecipientsDeclinedOneByOne) {
  constexpr int count = 100000;
  Lines control = Settings("127.0.0.1", 25);
  for (int i = 0; i < count; ++i)
    control.push_back("r" + std::to_string(i) + "@example.org");
  WriteControlFile(control);
  dialogs.ConfirmAnswer = false;

  Start();

  // Each mail: its failure line and the line with its reason.
  const Lines log = RawLogBody();
  ASSERT_EQ(log.size(), 2 * static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < static_cast<std::size_t>(count); ++i)
    if (log[2 * i] != Failure(control[6 + i]) ||
        log[2 * i + 1] != ": Reason: Not Connected: the connection was declined")
      FAIL() << "mail " << i << ": " << log[2 * i] << " / " << log[2 * i + 1];
  EXPECT_EQ(dialogs.Calls.size(), static_cast<std::size_t>(count));
}

TEST_F(HostileInputTest, AttachmentPathsThatNameNoReadableFile) {
  SmtpSink sink;
  const std::string folder = dir.File("folder");
  std::filesystem::create_directory(folder);
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string good = dir.Write("good.txt", "good");
  const std::string a = dir.Write("a.txt", "a");
  // Each of these is a regular file when the run reads its line, and is gone,
  // a FIFO or a folder by the time the mail is composed.
  const Lines vanishing = {dir.Write("gone.txt", "1"), dir.Write("fifo.txt", "2"),
                           dir.Write("folder.txt", "3")};
  Lines control = Settings("127.0.0.1", sink.Port());
  control.insert(control.end(), {"ann@example.org", folder, fifo, "/dev/zero", "/dev/null", good,
                                 "bob@example.org", a, vanishing[0], "carol@example.org", a,
                                 vanishing[1], "dave@example.org", a, vanishing[2]});
  WriteControlFile(control);
  TKVSMTP& smtp = *Form().KVSMTP1;
  int encodings = 0;
  smtp.OnEncodeStart = [&, previous = smtp.OnEncodeStart](const std::string& file) {
    previous(file);
    if (file != a) return;
    const std::string& path = vanishing[static_cast<std::size_t>(encodings++)];
    std::filesystem::remove(path);
    if (encodings == 2) ::mkfifo(path.c_str(), 0600);
    if (encodings == 3) std::filesystem::create_directory(path);
  };

  Start();
  ASSERT_TRUE(Close());

  Lines expected = {": File not found " + folder,
                    ": File not found " + fifo,
                    ": File not found /dev/zero",
                    ": File not found /dev/null",
                    ": Encoding " + good,
                    ": " + good + " encoded",
                    ": Connected",
                    ": Sending message...",
                    ": Success"};
  const Lines recipients = {"bob@example.org", "carol@example.org", "dave@example.org"};
  for (std::size_t i = 0; i < 3; ++i)
    expected.insert(expected.end(),
                    {": Encoding " + a, ": " + a + " encoded",
                     ": Attachement not Found: " + vanishing[i], Failure(recipients[i]),
                     ": Reason: Cannot open file " + vanishing[i]});
  expected.insert(expected.end(), {": Disconnected", ": ***** END OF LOG-FILE *****"});
  EXPECT_EQ(RawLogBody(), expected);
  const auto mails = sink.WaitForMails(1);
  ASSERT_EQ(mails.size(), 1u);
  const auto parts = ReadMimeAttachments(mails[0].Data);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].Bytes, "good");
}

TEST_F(HostileInputTest, AnUnreadableAttachmentFailsItsMail) {
  const std::string file = dir.Write("secret.txt", "secret");
  ASSERT_EQ(::chmod(file.c_str(), 0), 0);
  // As root the run would read it all the same: it runs as a user would.
  const WithoutRightsOverFiles unprivileged;
  if (!unprivileged.Failure().empty())
    GTEST_SKIP() << "a mode-000 file stays readable: " << unprivileged.Failure();
  if (const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    ::close(fd);
    GTEST_SKIP() << "a mode-000 file stays readable to this test, though it holds no "
                    "capability that bypasses file modes";
  }
  FakeSmtpServer server({});
  Lines control = Settings("127.0.0.1", server.Port());
  control.insert(control.end(), {"ann@example.org", file});
  WriteControlFile(control);

  Start();
  ASSERT_TRUE(Close());

  EXPECT_EQ(RawLogBody(),
            (Lines{": Attachement not Found: " + file, Failure("ann@example.org"),
                   ": Reason: Cannot open file " + file, ": ***** END OF LOG-FILE *****"}));
  EXPECT_TRUE(server.Commands().empty());
}

} // namespace
