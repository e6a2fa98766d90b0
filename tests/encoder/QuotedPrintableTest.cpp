#include "encoder/QuotedPrintable.h"

#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <random>
#include <string>

namespace {

using quotedprintable::EncodeLine;

TEST(QuotedPrintable, EncodesWhatCannotStandForItself) {
  const struct {
    std::string line;
    std::string encoded;
  } cases[] = {
      {"", ""},
      {"Hello, world!", "Hello, world!"},
      {"a=b", "a=3Db"},
      {"Gr\xC3\xBC\xC3\x9F"
       "e",
       "Gr=C3=BC=C3=9Fe"},
      {std::string("nul\0bell\x07", 9), "nul=00bell=07"},
      {"\x7F~", "=7F~"},
      // Blanks inside a line stand for themselves, at its end they are encoded.
      {"a b\tc", "a b\tc"},
      {"end ", "end=20"},
      {"tab\t", "tab=09"},
      {"  ", " =20"},
      // A line that begins with "." or "From " is left alone on the way.
      {".", "=2E"},
      {"..x", "=2E.x"},
      {"From here", "=46rom here"},
      {"From", "From"},
      {" From here", " From here"},
      {"Fromage", "Fromage"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(EncodeLine(c.line), c.encoded) << c.line;
}

TEST(QuotedPrintable, LongLinesBreakSoftlyAtMost76Characters) {
  const std::string line76(76, 'a');
  EXPECT_EQ(EncodeLine(line76), line76);
  EXPECT_EQ(EncodeLine(line76 + "b"), std::string(75, 'a') + "=\r\nab");
  // An escape is never cut, and a line that a break lets begin with "." or
  // "From " is treated as any line that begins so.
  EXPECT_EQ(EncodeLine(std::string(74, 'a') + "\xE4x"), std::string(74, 'a') + "=\r\n=E4x");
  EXPECT_EQ(EncodeLine(std::string(75, 'a') + ".b"), std::string(75, 'a') + "=\r\n=2Eb");
  EXPECT_EQ(EncodeLine(std::string(75, 'a') + "From x"), std::string(75, 'a') + "=\r\n=46rom x");
  // A blank that ends a piece before a soft break needs no escape.
  EXPECT_EQ(EncodeLine(std::string(74, 'a') + " bc"), std::string(74, 'a') + " =\r\nbc");
}

// Python's quopri decodes every line back to its bytes, and no encoded line
// is longer than 76 characters or holds anything but printable ASCII.
TEST(QuotedPrintable, PythonDecodesRandomLinesBack) {
  std::mt19937 random(11);
  TempDir dir;
  std::string lines;
  std::string encoded;
  for (int i = 0; i < 300; ++i) {
    std::string line(random() % 400, '\0');
    for (auto& byte : line) {
      const unsigned pick = random() % 8;
      // Mostly text, with the characters that need care mixed in.
      byte = static_cast<char>(pick < 4    ? 'a' + random() % 26
                               : pick == 4 ? " .=\t"[random() % 4]
                                           : random() & 0xFF);
      if (byte == '\r' || byte == '\n') byte = 'x';
    }
    if (i % 7 == 0) line = "From " + line;
    if (i % 5 == 0) line += ' ';
    lines += line + "\n";
    const std::string wire = EncodeLine(line);
    encoded += wire + "\r\n";
    for (std::size_t start = 0; start <= wire.size();) {
      const std::size_t end = std::min(wire.find("\r\n", start), wire.size());
      const std::string piece = wire.substr(start, end - start);
      EXPECT_LE(piece.size(), 76u) << piece;
      for (const char c : piece)
        EXPECT_TRUE((c >= 33 && c <= 126) || c == ' ' || c == '\t') << piece;
      EXPECT_FALSE(piece.starts_with(".") || piece.starts_with("From ")) << piece;
      EXPECT_FALSE(piece.ends_with(" ") || piece.ends_with("\t")) << piece;
      start = end + 2;
    }
  }
  const std::string in = dir.Write("encoded", encoded);
  const std::string out = dir.File("decoded");
  ChildProcess::Run({FARNPOST_SYSTEM_PYTHON, "-c",
                     "import quopri,sys\n"
                     "data=open(sys.argv[1],'rb').read().replace(b'\\r\\n',b'\\n')\n"
                     "open(sys.argv[2],'wb').write(quopri.decodestring(data))\n",
                     in, out});
  EXPECT_EQ(ReadFile(out), lines);
}

} // namespace
