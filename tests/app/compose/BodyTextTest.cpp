// The user's own text in every mail: Farnpost.TXT beside the control file,
// or farnpost-batch --body FILE, sent through a real SMTP server and read
// back as mail readers read it (Python's email package and munpack); and a
// text file that cannot be taken, which stops the run before any mail.
#include "platform/SysUtils.h"
#include "tests/app/AppTesting.h"
#include "tests/app/ProgramRun.h"
#include "tests/support/MailReaders.h"
#include "tests/support/SmtpSink.h"

#include <filesystem>
#include <sys/stat.h>

namespace {

using Lines = std::vector<std::string>;

std::string Times(const std::string& text, int n) {
  std::string all;
  for (int i = 0; i < n; ++i)
    all += text;
  return all;
}

// UTF-16 little-endian with its byte-order mark, as "Unicode" editors save.
std::string Utf16Le(const std::u16string& text) {
  std::string bytes = "\xFF\xFE";
  for (const char16_t unit : text) {
    bytes += static_cast<char>(unit & 0xFF);
    bytes += static_cast<char>(unit >> 8);
  }
  return bytes;
}

std::string WithCrLf(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (text[i] == '\n' || text[i] == '\r')
      out += "\r\n";
    else
      out += text[i];
  }
  return out;
}

std::string WithLf(std::string text) {
  std::erase(text, '\r');
  return text;
}

struct TextCase {
  const char* what;
  std::string file; // Farnpost.TXT as written
  std::string text; // what a reader shows: UTF-8, every line ended by CR LF
  bool quoted;      // sent as quoted-printable UTF-8, else as us-ascii as it is
};

void PrintTo(const TextCase& c, std::ostream* out) {
  *out << c.what;
}

const std::string kLong = "Summary: " + Times("figures and more figures ", 200);

const TextCase TextCases[] = {
    {"Ascii", "Dear client,\r\nthe invoice is attached.\r\n",
     "Dear client,\r\nthe invoice is attached.\r\n", false},
    {"Utf8AccentsAndCjk", "Grüße aus Köln\n価格改定のお知らせ\n",
     "Grüße aus Köln\r\n価格改定のお知らせ\r\n", true},
    {"Windows1252",
     "Gr\xFC\xDF"
     "e aus K\xF6ln, \x80 5\r\n\x93quoted\x94\r\n",
     "Grüße aus Köln, € 5\r\n“quoted”\r\n", true},
    {"ByteOrderMark",
     "\xEF\xBB\xBF"
     "Dear Ann,\r\nsee attached.\r\n",
     "Dear Ann,\r\nsee attached.\r\n", false},
    {"ByteOrderMarkUtf8",
     "\xEF\xBB\xBF"
     "Grüße\n",
     "Grüße\r\n", true},
    // A last line without its line end gets one.
    {"MixedLineEnds", "one\r\ntwo\nthree\rfour", "one\r\ntwo\r\nthree\r\nfour\r\n", false},
    {"ALineOf5000Characters", kLong + "\nend\n", kLong + "\r\nend\r\n", true},
    {"DotsAndFrom", ".\n..\n.hidden\nFrom the desk of Ann\n",
     ".\r\n..\r\n.hidden\r\nFrom the desk of Ann\r\n", false},
    {"DotsAndFromQuoted", "caf\xC3\xA9\n.\n..x\nFrom here\n",
     "caf\xC3\xA9\r\n.\r\n..x\r\nFrom here\r\n", true},
    {"Empty", "", "", false},
    {"Utf16", Utf16Le(u"Grüße\r\nZeile 2\r\n"), "Grüße\r\nZeile 2\r\n", true},
};

class BodyTextTest : public AppTest, public testing::WithParamInterface<TextCase> {};

// The first mail goes without attachments, the second with one. A mail's
// text is framed as every mail's: a message of one part begins with an
// empty line (the second of the two after the header), and in a multipart
// message the line end before the next delimiter belongs to the delimiter.
TEST_P(BodyTextTest, ReadersGetTheUsersTextBack) {
  const TextCase& c = GetParam();
  SmtpSink sink;
  dir.Write("Farnpost.TXT", c.file);
  Lines control = Settings("127.0.0.1", sink.Port());
  control.insert(control.end(),
                 {"ann@example.org", "bob@example.org", dir.Write("a.txt", "attached\r\n")});
  WriteControlFile(control);

  const ProgramOutcome batch = RunBatch({});
  ASSERT_EQ(batch.Status, 0) << batch.Out << batch.Err;
  const Lines log = AllLogLines();
  ASSERT_GT(log.size(), 1u);
  EXPECT_EQ(log[1], ": The text of every mail is Farnpost.TXT");

  const auto mails = sink.WaitForMails(2);
  ASSERT_EQ(mails.size(), 2u);
  std::string multipartText = c.text;
  if (multipartText.ends_with("\r\n")) multipartText.resize(multipartText.size() - 2);
  const std::string expected[] = {"\r\n" + c.text, multipartText};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "one part" : "with an attachment");
    const std::string& data = mails[i].Data;
    const ReadMail read = ReadWithPython(data);
    EXPECT_EQ(read.Defects, Lines{});
    EXPECT_EQ(read.TextType, "text/plain");
    EXPECT_EQ(read.TextCharset, c.quoted ? "utf-8" : "us-ascii");
    EXPECT_EQ(read.TextEncoding, c.quoted ? "quoted-printable" : "");
    EXPECT_EQ(WithCrLf(read.Text), expected[i]);
    // munpack unpacks nothing from a message that is plain text as it
    // stands: the text after the header is what every reader shows.
    const std::size_t body = data.find("\r\n\r\n") + 4;
    if (i == 0 && !c.quoted)
      EXPECT_EQ(data.substr(body), expected[i]);
    else
      EXPECT_EQ(ReadTextWithMunpack(data), WithLf(expected[i]));
    if (i == 1) {
      ASSERT_EQ(read.Attachments.size(), 1u);
      EXPECT_EQ(read.Attachments[0].Bytes, "attached\r\n");
    }
    // No line after the header is longer than quoted-printable makes them,
    // or than a server takes.
    const std::size_t limit = c.quoted ? 76 : 998;
    std::size_t start = body;
    for (std::size_t end; (end = data.find("\r\n", start)) != std::string::npos; start = end + 2)
      EXPECT_LE(end - start, limit) << data.substr(start, 80);
  }
}

INSTANTIATE_TEST_SUITE_P(UsersText, BodyTextTest, testing::ValuesIn(TextCases),
                         [](const testing::TestParamInfo<TextCase>& info) {
                           return std::string(info.param.what);
                         });

class BodyFileTest : public AppTest {};

// The text is named from where the program starts, as the folder is; a
// Farnpost.TXT in the folder does not count then.
TEST_F(BodyFileTest, BodyNamesATextElsewhere) {
  SmtpSink sink;
  const std::string run = dir.File("run");
  std::filesystem::create_directories(run);
  std::filesystem::create_directories(dir.File("texts"));
  dir.Write("texts/letter.txt", "Dear Ann,\r\nthe letter.\r\n");
  dir.Write("run/Farnpost.TXT", "not this one\r\n");
  Lines control = Settings("127.0.0.1", sink.Port());
  control.push_back("ann@example.org");
  std::string text;
  for (const auto& line : control)
    text += line + "\r\n";
  dir.Write("run/Farnpost.IN", text);

  const ProgramOutcome batch = RunBatch({"--body", "texts/letter.txt", "run"});
  ASSERT_EQ(batch.Status, 0) << batch.Err;
  const auto mails = sink.WaitForMails(1);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(WithCrLf(ReadWithPython(mails[0].Data).Text), "\r\nDear Ann,\r\nthe letter.\r\n");
  EXPECT_NE(ReadFile(run + "/Farnpost.OUT")
                .find(": The text of every mail is " + dir.File("texts/letter.txt") + "\r\n"),
            std::string::npos);
}

TEST_F(BodyFileTest, ATextThatCannotBeTakenStopsTheRunBeforeAnyMail) {
  SmtpSink sink;
  Lines control = Settings("127.0.0.1", sink.Port());
  control.insert(control.end(), {"ann@example.org", "bob@example.org"});
  WriteControlFile(control);
  const std::string text = dir.File("Farnpost.TXT");
  const struct {
    const char* what;
    std::function<void()> make;
    Lines options;
    std::string error;
  } cases[] = {
      {"missing",
       [] {},
       {"--body", "nowhere.txt"},
       "The mail text " + dir.File("nowhere.txt") +
           " cannot be read: No such file or directory. Nothing was sent."},
      {"a folder",
       [&] { std::filesystem::create_directory(text); },
       {},
       "The mail text Farnpost.TXT is a folder, not a file. Nothing was sent."},
      // Opening it would wait for a writer that never comes.
      {"a FIFO",
       [&] { ASSERT_EQ(::mkfifo(text.c_str(), 0600), 0); },
       {},
       "The mail text Farnpost.TXT is not a regular file. Nothing was sent."},
      {"larger than 1 MiB",
       [&] { dir.Write("Farnpost.TXT", std::string((1 << 20) + 1, 'x')); },
       {},
       "The mail text Farnpost.TXT is larger than 1 MiB. Nothing was sent."},
      // An archive or a picture named by mistake.
      {"NUL bytes",
       [&] { dir.Write("Farnpost.TXT", std::string("PK\3\4\0\0", 6)); },
       {},
       "The mail text Farnpost.TXT holds NUL bytes, so it is no plain text file. Nothing was "
       "sent."},
      // The name is there, so a text was meant.
      {"a link to nowhere",
       [&] { std::filesystem::create_symlink(dir.File("gone.txt"), text); },
       {},
       "The mail text Farnpost.TXT cannot be read: No such file or directory. Nothing was sent."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(text);
    std::filesystem::remove(dir.File("Farnpost.OUT"));
    c.make();

    const ProgramOutcome batch = RunBatch(c.options);

    EXPECT_EQ(batch.Status, 2);
    EXPECT_EQ(batch.Out, "");
    EXPECT_EQ(TextLines(batch.Err), Lines{"farnpost-batch: " + c.error});
    EXPECT_EQ(LogLines(),
              (Lines{"***** Log file generated " + platform::DateText() + " by Farnpost *****",
                     ": " + c.error, ": ***** END OF LOG-FILE *****"}));
  }
  // Exactly 1 MiB is a text like any other.
  std::filesystem::remove_all(text);
  dir.Write("Farnpost.TXT", std::string(1 << 20, 'x'));
  EXPECT_EQ(RunBatch({}).Status, 0);
  EXPECT_EQ(sink.WaitForMails(2).size(), 2u);
  EXPECT_EQ(sink.Count(), 2);
}

// In the window the text is shown in the error box, after the log has it.
TEST_F(BodyFileTest, TheWindowShowsWhyInTheErrorBox) {
  SmtpSink sink;
  Lines control = Settings("127.0.0.1", sink.Port());
  control.push_back("ann@example.org");
  WriteControlFile(control);
  std::filesystem::create_directory(dir.File("Farnpost.TXT"));

  Start();

  const std::string error = "The mail text Farnpost.TXT is a folder, not a file. Nothing was sent.";
  EXPECT_EQ(dialogs.Texts("Error"), Lines{error});
  EXPECT_EQ(dialogs.Calls.size(), 1u);
  EXPECT_EQ(LogLines(),
            (Lines{"***** Log file generated " + platform::DateText() + " by Farnpost *****",
                   ": " + error}));
  // Mended, the same window sends.
  std::filesystem::remove(dir.File("Farnpost.TXT"));
  dir.Write("Farnpost.TXT", "Dear Ann,\r\n");
  Start();
  ASSERT_TRUE(Close());
  const auto mails = sink.WaitForMails(1);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(WithCrLf(ReadWithPython(mails[0].Data).Text), "\r\nDear Ann,\r\n");
}

} // namespace
