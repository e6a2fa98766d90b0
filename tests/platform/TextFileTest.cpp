/*
 * Tests TextFile: line ends and Ctrl-Z, lines longer than the buffer, the result codes of the Try
 * calls and the errors of the throwing calls, writes that reach the file at once, the line-length
 * check, rewriting under a lock, and the refusal of anything but a regular file. A reader goes
 * Assign, TryReset, then ReadLn while not Eof. Writers open with TryRewrite or TryRewriteLocked
 * and end with TryClose. TryReadSmallFile reads a whole file by path.
 */
#include "platform/TextFile.h"

#include "platform/Exceptions.h"
#include "tests/support/TempDir.h"

#include <cerrno>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

using platform::TextFile;

namespace {

// Reads a file the way the run does, and records a failed open as a test failure.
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
  // Each line is about three times the 64 KiB reader buffer, so both the line and its CR LF span
  // several reads.
  EXPECT_EQ(ReadAll(dir.Write("in.txt", big + "\r\n" + big)), (std::vector{big, big}));
}

TEST(TextFile, ReadingAtTheEndGivesAnEmptyLine) {
  TempDir dir;
  TextFile file;
  file.Assign(dir.Write("in.txt", "only"));
  ASSERT_EQ(file.TryReset(), 0);
  EXPECT_EQ(file.ReadLn(), "only");
  // An unended last line still sets Eof, and a further ReadLn returns an empty line rather than
  // failing.
  EXPECT_TRUE(file.Eof());
  EXPECT_EQ(file.ReadLn(), "");
}

TEST(TextFile, ResultCodes) {
  TempDir dir;
  TextFile file;
  file.Assign(dir.File("missing"));
  // Try calls return errno values; 2 is the errno for a missing file.
  EXPECT_EQ(file.TryReset(), 2);
  EXPECT_EQ(file.TryClose(), platform::FileNotOpen);
  EXPECT_EQ(file.TryWriteLn("x"), platform::FileNotOpen);
  // The throwing form raises EInOutError with code 103 and the message "I/O error 103".
  try {
    file.WriteLn("x");
    FAIL();
  } catch (const EInOutError& e) {
    EXPECT_EQ(e.ErrorCode, 103);
    EXPECT_EQ(e.Message(), "I/O error 103");
  }
  EXPECT_THROW(file.ReadLn(), EInOutError);
  // On a file that is not open, even Eof throws.
  EXPECT_THROW(file.Eof(), EInOutError);

  file.Assign(dir.Path());
  // A folder is no control file: the user reads "Input/Output Error 21".
  EXPECT_EQ(file.TryReset(), EISDIR);
  file.Assign(dir.File("no/such/folder/out.txt"));
  // A missing folder on the way also gives 2.
  EXPECT_EQ(file.TryRewrite(), 2);
}

TEST(TextFile, WrittenLinesReachTheFileAtOnce) {
  TempDir dir;
  const std::string path = dir.File("out.txt");
  TextFile file;
  file.Assign(path);
  ASSERT_EQ(file.TryRewrite(), 0);
  file.WriteLn("first");
  // WriteLn adds CR LF. The text is in the file before any close, and a second close reports
  // FileNotOpen.
  EXPECT_EQ(ReadFile(path), "first\r\n"); // before any close
  EXPECT_EQ(file.TryWriteLn("second"), 0);
  EXPECT_EQ(file.TryClose(), 0);
  EXPECT_EQ(ReadFile(path), "first\r\nsecond\r\n");
  EXPECT_EQ(file.TryClose(), platform::FileNotOpen);
}

TEST(TextFile, TheLineLimitNamesTheFirstLongLineBeforeAnyIsRead) {
  struct Case {
    std::string bytes;
    int longLine; // 0: every line fits
  };
  const Case cases[] = {
      {"abcd\r\nabcde\r\n", 2},
      {"abcd\na\rb\r\n\r\nabcde", 5},
      {"abcd\r\n\n\r\r\nabcd", 0},
      {"abcd\r\nab\x1a"
       "abcdefgh",
       0}, // Ctrl-Z ends the file
  };
  TempDir dir;
  for (const auto& [bytes, longLine] : cases) {
    SCOPED_TRACE(testing::PrintToString(bytes));
    const std::string path = dir.Write("in.txt", bytes);
    const std::string refusal =
        "Line " + std::to_string(longLine) + " of " + path + " is longer than 4 characters";
    TextFile file;
    file.Assign(path);
    ASSERT_EQ(file.TryReset(), 0);
    file.SetLineLimit(4);
    EXPECT_EQ(file.ReadLn(), "abcd");
    // The scan covers the whole file and leaves the read position alone.
    for (int pass = 0; pass < 2; ++pass) {
      try {
        if (pass == 0) {
          file.CheckLineLengths();
        } else {
          // Reading on must raise the same refusal at the same line as the check did.
          while (!file.Eof())
            file.ReadLn();
        }
        // Getting here without an error is right only when every line fits.
        EXPECT_EQ(longLine, 0);
      } catch (const EInOutError& e) {
        EXPECT_EQ(e.Message(), refusal);
      }
    }
  }
}

TEST(TextFile, ALockedFileHasOneOwnerAndIsNotEmptiedByASecond) {
  TempDir dir;
  const std::string path = dir.Write("log.txt", "old\r\n");
  TextFile first, second;
  first.Assign(path);
  second.Assign(path);
  // A locked rewrite empties the file. The second opener gets FileLocked, stays closed and does
  // not empty the file again.
  ASSERT_EQ(first.TryRewriteLocked(), 0);
  EXPECT_EQ(ReadFile(path), "");
  first.WriteLn("first");
  EXPECT_EQ(second.TryRewriteLocked(), platform::FileLocked);
  EXPECT_FALSE(second.IsOpen());
  EXPECT_EQ(ReadFile(path), "first\r\n");
  // True while the path still names the file this object has open.
  EXPECT_TRUE(first.NameLeadsHere());

  // Renamed away: the name leads elsewhere, and a new file of the name is free.
  std::filesystem::rename(path, dir.File("archived.txt"));
  EXPECT_FALSE(first.NameLeadsHere());
  // The renamed file keeps the lock, so a new file by the old name can be locked, while the first
  // writer's lines go on into the renamed file.
  ASSERT_EQ(second.TryRewriteLocked(), 0);
  second.WriteLn("second");
  EXPECT_FALSE(first.NameLeadsHere());
  first.WriteLn("first again");
  EXPECT_EQ(ReadFile(dir.File("archived.txt")), "first\r\nfirst again\r\n");
  EXPECT_EQ(ReadFile(path), "second\r\n");

  // The lock ends with the close.
  EXPECT_EQ(second.TryClose(), 0);
  EXPECT_EQ(first.TryClose(), 0);
  // With both closed, a third opener takes the lock at once.
  TextFile third;
  third.Assign(path);
  EXPECT_EQ(third.TryRewriteLocked(), 0);
}

TEST(TextFile, OnlyRegularFilesOpen) {
  TempDir dir;
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir.File("zero"));
  for (const std::string& path : {fifo, dir.File("zero")}) {
    SCOPED_TRACE(path);
    TextFile file;
    file.Assign(path);
    // Both the FIFO and the link to /dev/zero fail to open for reading. For writing, the link is
    // refused as a link before its target is looked at.
    EXPECT_EQ(file.TryReset(), platform::NotARegularFile);
    // A name to be written is never followed through a symbolic link.
    EXPECT_EQ(file.TryRewriteLocked(),
              path == fifo ? platform::NotARegularFile : platform::SymbolicLink);
    EXPECT_FALSE(file.IsOpen());
  }
}

TEST(TextFile, ASmallFileIsReadWholeOrSaysWhyNot) {
  TempDir dir;
  constexpr std::size_t limit = 100;
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string path;
    int code;
    std::string bytes;
  } cases[] = {
      {dir.Write("text", std::string("a\r\nb\0c", 6)), 0, std::string("a\r\nb\0c", 6)},
      {dir.Write("empty", ""), 0, ""},
      {dir.Write("full", std::string(limit, 'x')), 0, std::string(limit, 'x')},
      {dir.Write("over", std::string(limit + 1, 'x')), EFBIG, ""},
      {dir.File("missing"), ENOENT, ""},
      {dir.Path(), EISDIR, ""},
      // Never opened for reading, so it cannot wait for a writer.
      {fifo, platform::NotARegularFile, ""},
      {"/dev/null", platform::NotARegularFile, ""},
  };
  for (const auto& c : cases) {
    // It starts non-empty to show that every call replaces it: with the file's bytes on success,
    // and with nothing on any failure.
    std::string bytes = "left over";
    // One byte over the limit gives EFBIG; a file of exactly the limit is read whole.
    EXPECT_EQ(platform::TryReadSmallFile(c.path, limit, bytes), c.code) << c.path;
    EXPECT_EQ(bytes, c.bytes) << c.path;
  }
}
