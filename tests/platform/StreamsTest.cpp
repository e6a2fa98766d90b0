/*
 * Tests the memory stream (writing at a position, short reads, resizing, swapping and copying) and
 * the file stream, which reads regular files and refuses every other path. The memory stream keeps
 * one byte buffer and one position. Each write and read moves that position, and SetSize, Clear,
 * Swap and CopyFrom act on the buffer and the position together.
 */
#include "platform/Streams.h"

#include "platform/Exceptions.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

TEST(MemoryStream, WritesAtPositionAndGrows) {
  TMemoryStream stream;
  stream.WriteText("hello world");
  // "there!" overwrites the five bytes of "world" and adds one more, so size and position both end
  // at 12.
  stream.SetPosition(6);
  stream.WriteText("there!");
  EXPECT_EQ(stream.View(), "hello there!");
  EXPECT_EQ(stream.Position(), 12);

  stream.SetPosition(0);
  char buffer[5];
  EXPECT_EQ(stream.Read(buffer, 5), 5);
  EXPECT_EQ(std::string(buffer, 5), "hello");
  stream.SetPosition(10);
  // From position 10 only "e!" is left, so Read returns 2. At the end, ReadBuffer throws
  // EReadError instead of returning a short count.
  EXPECT_EQ(stream.Read(buffer, 5), 2);
  EXPECT_THROW(stream.ReadBuffer(buffer, 1), EReadError);
}

TEST(MemoryStream, SetSizeKeepsReservedBytesAndClampsPosition) {
  TMemoryStream stream;
  stream.WriteText("abcdef");
  // Shrinking clamps the position from 6 to 3, and growing back shows the old bytes again rather
  // than zeros.
  stream.SetSize(3);
  EXPECT_EQ(stream.Position(), 3);
  stream.SetSize(6);
  EXPECT_EQ(stream.View(), "abcdef");
  stream.Clear();
  EXPECT_EQ(stream.Size(), 0);
  EXPECT_EQ(stream.Position(), 0);
}

TEST(MemoryStream, SwapExchangesContentAndPosition) {
  TMemoryStream a, b;
  a.WriteText("aaa");
  b.WriteText("b");
  b.SetPosition(0);
  a.Swap(b);
  EXPECT_EQ(a.View(), "b");
  EXPECT_EQ(a.Position(), 0);
  EXPECT_EQ(b.View(), "aaa");
  EXPECT_EQ(b.Position(), 3);
}

TEST(MemoryStream, CopyFromZeroCopiesWholeSourceFromStart) {
  TMemoryStream source, target;
  source.WriteText("0123456789");
  target.WriteText(">");
  // A count of 0 copies the whole source from its start, although the source's position is at its
  // end. The 10 bytes go in after the target's ">".
  EXPECT_EQ(target.CopyFrom(source, 0), 10);
  EXPECT_EQ(target.View(), ">0123456789");
}

TEST(FileStream, ReadsARegularFile) {
  TempDir dir;
  const std::string path = dir.Write("data.bin", std::string("a\0b", 3));
  TFileStream file(path);
  EXPECT_EQ(file.Size(), 3);
  char buffer[8];
  EXPECT_EQ(file.Read(buffer, 8), 3);
  EXPECT_EQ(std::string(buffer, 3), std::string("a\0b", 3));
  // A stream made from a path alone refuses writes with EWriteError.
  EXPECT_THROW(file.WriteText("x"), EWriteError);
}

TEST(FileStream, RefusesWhatIsNotARegularFile) {
  TempDir dir;
  const std::string fifo = dir.File("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Up to its NUL this names the existing file "real"; the whole string, junk included, must still
  // be refused.
  const std::string cut = dir.Write("real", "x") + std::string(1, '\0') + "junk";
  // A missing name, a folder, a FIFO and the NUL-cut name each raise EFOpenError quoting the full
  // path.
  for (const std::string& path : {dir.File("missing"), dir.Path(), fifo, cut}) {
    try {
      TFileStream file(path);
      FAIL() << "opened " << path;
    } catch (const EFOpenError& e) {
      EXPECT_EQ(e.Message(), "Cannot open file " + path);
    }
  }
}
