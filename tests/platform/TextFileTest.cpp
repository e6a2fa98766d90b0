#include "platform/TextFile.h"

#include "platform/Exceptions.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

using platform::TextFile;

namespace {

std::vector<std::string> ReadAll(const std::string& path) {
  TextFile file;
  file.Assign(path);
  EXPECT_EQ(file.TryReset(), 0);
  std::vector<std::string> lines;
  while (!file.Eof())
    lines.push_back(file.ReadLn());
  return lines;
}

} // namespace

TEST(TextFile, LineEndsAndCtrlZ) {
  using Lines = std::vector<std::string>;
  const std::pair<std::string, Lines> cases[] = {
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\nb\n", {"a", "b"}},
      {"a\rb", {"a", "b"}},
      {"a\r\n\r\n", {"a", ""}},
      {"a\n\rb\r\r\nc", {"a", "", "b", "", "c"}},
      {"one\x1atwo\r\n", {"one"}},
      {"", {}},
      {std::string("n\0l\r\n", 5), {std::string("n\0l", 3)}},
  };
  TempDir dir;
  for (const auto& [bytes, lines] : cases)
    EXPECT_EQ(ReadAll(dir.Write("in.txt", bytes)), lines) << testing::PrintToString(bytes);
}

TEST(TextFile, LongLinesCrossTheBuffer) {
  TempDir dir;
  const std::string big(200000, 'x');
  EXPECT_EQ(ReadAll(dir.Write("in.txt", big + "\r\n" + big)), (std::vector{big, big}));
}

TEST(TextFile, ReadingAtTheEndGivesAnEmptyLine) {
  TempDir dir;
  TextFile file;
  file.Assign(dir.Write("in.txt", "only"));
  ASSERT_EQ(file.TryReset(), 0);
  EXPECT_EQ(file.ReadLn(), "only");
  EXPECT_TRUE(file.Eof());
  EXPECT_EQ(file.ReadLn(), "");
}

TEST(TextFile, ResultCodes) {
  TempDir dir;
  TextFile file;
  file.Assign(dir.File("missing"));
  EXPECT_EQ(file.TryReset(), 2);
  EXPECT_EQ(file.TryClose(), platform::FileNotOpen);
  EXPECT_EQ(file.TryWriteLn("x"), platform::FileNotOpen);
  try {
    file.WriteLn("x");
    FAIL();
  } catch (const EInOutError& e) {
    EXPECT_EQ(e.ErrorCode, 103);
    EXPECT_EQ(e.Message(), "I/O error 103");
  }
  EXPECT_THROW(file.ReadLn(), EInOutError);
  EXPECT_THROW(file.Eof(), EInOutError);

  file.Assign(dir.Path());
  EXPECT_NE(file.TryReset(), 0); // a folder is no control file
  file.Assign(dir.File("no/such/folder/out.txt"));
  EXPECT_EQ(file.TryRewrite(), 2);
}

TEST(TextFile, WrittenLinesReachTheFileAtOnce) {
  TempDir dir;
  const std::string path = dir.File("out.txt");
  TextFile file;
  file.Assign(path);
  ASSERT_EQ(file.TryRewrite(), 0);
  file.WriteLn("first");
  EXPECT_EQ(ReadFile(path), "first\r\n"); // before any close
  EXPECT_EQ(file.TryWriteLn("second"), 0);
  EXPECT_EQ(file.TryClose(), 0);
  EXPECT_EQ(ReadFile(path), "first\r\nsecond\r\n");
  EXPECT_EQ(file.TryClose(), platform::FileNotOpen);
}
