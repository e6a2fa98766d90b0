// What farnpost-batch writes where a person or a program reads it: texts
// from outside (server replies, file names) with their control characters
// made visible on the terminal, on standard error, in the log and in the
// report's CSV.
#include "app/frontend/VisibleText.h"

#include "tests/app/AppTesting.h"
#include "tests/app/ProgramRun.h"
#include "tests/support/FakeSmtpServer.h"

namespace {

using Lines = std::vector<std::string>;

TEST(VisibleText, ControlCharactersBecomeHexEscapes) {
  const struct {
    std::string text;
    std::string shown;
  } cases[] = {
      {"250 ok", "250 ok"},
      {"250 ok\x1b]0;owned\x07\x1b[2J", "250 ok\\x1b]0;owned\\x07\\x1b[2J"},
      {"one\r\ntwo\rthree\n", "one\\x0d\\x0atwo\\x0dthree\\x0a"},
      {std::string("a\0b\x01\x1f\x7f", 6), "a\\x00b\\x01\\x1f\\x7f"},
      // A tab moves nothing but the cursor along its line.
      {"a\tb", "a\tb"},
      // C1 controls, which terminals obey in UTF-8 as well: CSI, OSC.
      {"\xc2\x9b"
       "2J \xc2\x9d"
       "0;x",
       "\\xc2\\x9b2J \\xc2\\x9d0;x"},
      // Text beyond ASCII stays, in UTF-8 and in Latin-1 alike.
      {"Grüße \xc2\xa0 \xe2\x82\xac", "Grüße \xc2\xa0 \xe2\x82\xac"},
      {"Gr\xfc\xdf"
       "e \x9b\x80",
       "Gr\xfc\xdf"
       "e \x9b\x80"},
      {"C:\\mail\\x1b.txt", "C:\\mail\\x1b.txt"},
      {"\xc2", "\xc2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VisibleText(c.text), c.shown) << c.text;
    // Shown once is shown for good: the log may be given a shown text.
    EXPECT_EQ(VisibleText(VisibleText(c.text)), c.shown) << c.text;
  }
}

// The controls a text holds apart from the line ends given: the bytes
// below 0x20 but tab and DEL.
std::string ControlsIn(std::string text, const std::string& lineEnd) {
  for (std::size_t at; (at = text.find(lineEnd)) != std::string::npos;)
    text.erase(at, lineEnd.size());
  std::string controls;
  for (const char c : text)
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) controls += c;
  return controls;
}

bool Holds(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class VisibleTextRun : public AppTest {
protected:
  TempDir output;
};

// A server whose replies carry terminal escape sequences, and a file whose
// name does: every place farnpost-batch writes shows them as text.
TEST_F(VisibleTextRun, AHostileReplyAndFileNameAreShownNowhereRaw) {
  const std::string escapes = "\x1b]0;owned\x07\x1b[2J";
  const std::string shown = "\\x1b]0;owned\\x07\\x1b[2J";
  FakeSmtpServer server(
      {.Replies = {{".", "250 ok" + escapes + "\r\n"}, {"QUIT", "500 bye" + escapes + "\r\n"}},
       .LineReplies = {{"RCPT TO:<bob@example.org>", "550 no" + escapes + "\r\n"}}});
  const std::string file = dir.Write("bill" + escapes + "\x7f.txt", "the bill\r\n");
  const std::string fileShown = dir.File("bill" + shown + "\\x7f.txt");
  Lines control = Settings("127.0.0.1", server.Port());
  // A recipient's name may hold them too.
  control.insert(control.end(), {"ann@example.org", file, "Bob" + escapes + " <bob@example.org>"});
  WriteControlFile(control);
  const std::string report = output.File("report.csv");

  const ProgramOutcome batch = RunBatch({"--report", report, dir.Path()});

  EXPECT_EQ(batch.Status, 1) << batch.Out << batch.Err;
  ASSERT_EQ(server.Deliveries().size(), 1u);
  const std::string log = ReadFile(dir.File("Farnpost.OUT"));
  const std::string csv = ReadFile(report);
  // The terminal's lines end in LF, the log's and CSV's in CR LF.
  EXPECT_EQ(ControlsIn(batch.Out, "\n"), "") << batch.Out;
  EXPECT_EQ(ControlsIn(batch.Err, "\n"), "") << batch.Err;
  EXPECT_EQ(ControlsIn(log, "\r\n"), "") << log;
  EXPECT_EQ(ControlsIn(csv, "\r\n"), "") << csv;
  // Each shows what came, in one form.
  EXPECT_TRUE(Holds(batch.Out, "[2/2] Bob" + shown + " <bob@example.org>  failed: 550 no" + shown))
      << batch.Out;
  EXPECT_TRUE(Holds(batch.Err, "farnpost-batch: 500 bye" + shown + "\n")) << batch.Err;
  for (const std::string& line :
       {": Encoding " + fileShown + "\r\n",
        ": ---Failure Sending Mail to Bob" + shown + " <bob@example.org>!---",
        ": Reason: 550 no" + shown, ": Error while closing: 500 bye" + shown + "\r\n"})
    EXPECT_TRUE(Holds(log, line)) << line << "\n" << log;
  for (const std::string& cell : {",250 ok" + shown + ",", ",550 no" + shown + ",", fileShown + ":",
                                  ",Bob" + shown + " <bob@example.org>,"})
    EXPECT_TRUE(Holds(csv, cell)) << cell << "\n" << csv;
}

} // namespace
