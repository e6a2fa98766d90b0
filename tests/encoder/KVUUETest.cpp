/*
 * Tests the encoder that reads `SourceStream` and writes base64 (`uuMime`) or uuencode (`uuCode`)
 * text with CR LF line ends into `TargetStream`. The helpers build sources and run one encoding
 * into a fresh memory stream. The test streams script short reads, read failures and a source file
 * that grows during the encoding. The tests pin down the output against coreutils and hand-worked
 * uuencode lines. They also pin down that the source is always read from its first byte, that text
 * is appended at the target's end, and that the target is rewound to 0 before `OnEndEncode`.
 */
#include "encoder/KVUUE.h"

#include "platform/Exceptions.h"
#include "platform/Streams.h"
#include "tests/support/TempDir.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace {

// The seed makes the bytes repeat from run to run; each byte is the low 8 bits of one draw.
std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (auto& byte : bytes)
    byte = static_cast<char>(random() & 0xFF);
  return bytes;
}

// With no `Method` set on the encoder, the output is base64, as the rewind test shows.
std::string Encode(TStream& source, UUMethods method) {
  TKVUUProcessor encoder(nullptr);
  encoder.Method = method;
  TMemoryStream target;
  encoder.SourceStream = &source;
  encoder.TargetStream = &target;
  encoder.EncodeStream();
  return std::string(target.View());
}

std::string EncodeText(const std::string& bytes, UUMethods method) {
  TMemoryStream source;
  source.WriteText(bytes);
  return Encode(source, method);
}

// coreutils' base64 with the line length we use, its LF line ends made CR LF.
std::string CoreutilsBase64(const std::string& path) {
  // A width of 60 characters is 45 bytes per line, so lines match the encoder's base64 lines once
  // CR is added before each LF.
  std::FILE* pipe = ::popen(("base64 -w 60 '" + path + "'").c_str(), "r");
  std::string text;
  for (int c; (c = std::fgetc(pipe)) != EOF;) {
    if (c == '\n') text += '\r';
    text += static_cast<char>(c);
  }
  EXPECT_EQ(::pclose(pipe), 0);
  return text;
}

// A stream that claims a size and then hands out scripted reads: a number of
// bytes, or -1 for a read that fails.
class TScriptedStream final : public TStream {
public:
  TScriptedStream(int64_t claimedSize, std::vector<int64_t> reads)
      : size_(claimedSize), reads_(std::move(reads)) {}

  // Once the script runs out, reads return 0 whatever size is claimed; a read fills at most
  // `count` bytes with 'a'.
  int64_t Read(void* buffer, int64_t count) override {
    if (next_ == reads_.size()) return 0;
    const int64_t n = reads_[next_++];
    if (n < 0) throw EReadError("Cannot read file scripted: Input/output error");
    const int64_t given = std::min(n, count);
    std::memset(buffer, 'a', static_cast<std::size_t>(given));
    position_ += given;
    return given;
  }
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Position() const override { return position_; }
  void SetPosition(int64_t position) override { position_ = position; }
  int64_t Size() const override { return size_; }

private:
  int64_t size_;
  std::vector<int64_t> reads_;
  std::size_t next_ = 0;
  int64_t position_ = 0;
};

} // namespace

TEST(KVUUProcessor, MimeMatchesCoreutilsBase64WithCrLf) {
  TempDir dir;
  // The big size spans several read blocks and ends in a short line.
  for (const std::size_t size : {0u, 1u, 2u, 3u, 44u, 45u, 46u, 90u, 3u * 184320u + 100u}) {
    const std::string path = dir.Write("f" + std::to_string(size), RandomBytes(size, size));
    TFileStream source(path);
    EXPECT_EQ(Encode(source, uuMime), CoreutilsBase64(path)) << size << " bytes";
  }
}

TEST(KVUUProcessor, UuencodeLinesCarryLengthAndNoFill) {
  std::string abc45;
  for (int i = 0; i < 15; ++i)
    abc45 += "abc";
  std::string line45 = "M";
  for (int i = 0; i < 15; ++i)
    line45 += "86)C";
  // The first character gives the line's byte count plus 32: '#' is 35 for 3 bytes, '"' is 34 for
  // 2 bytes, and 'M' is 77 for 45 bytes. "ab" gives 3 characters, not 4, since no fill follows.
  // The line "`" ends the text.
  const std::pair<std::string, std::string> cases[] = {
      {"abc", "#86)C\r\n`\r\n"},
      {"ab", "\"86(\r\n`\r\n"},
      {"", "`\r\n"},
      {abc45, line45 + "\r\n`\r\n"},
      {abc45 + "a", line45 + "\r\n!80\r\n`\r\n"},
  };
  for (const auto& [bytes, text] : cases)
    EXPECT_EQ(EncodeText(bytes, uuCode), text) << bytes;
}

TEST(KVUUProcessor, EncodesFromFirstByteAndRewindsTarget) {
  TMemoryStream source;
  source.WriteText("hello");
  // The position 3 is ignored: all of "hello" is encoded.
  source.SetPosition(3);
  TMemoryStream target;
  // The text is appended after "kept|", and the position is then left at 0.
  target.WriteText("kept|");
  TKVUUProcessor encoder(nullptr);
  std::vector<std::string> events;
  encoder.OnBeginEncode = [&](TObject* sender) {
    EXPECT_EQ(sender, &encoder);
    events.push_back("begin");
  };
  encoder.OnEndEncode = [&](TObject* sender) {
    EXPECT_EQ(sender, &encoder);
    // The position read here is already 0, so the target is rewound before this event fires.
    events.push_back("end at " + std::to_string(target.Position()));
  };
  encoder.SourceStream = &source;
  encoder.TargetStream = &target;
  encoder.EncodeStream();
  EXPECT_EQ(target.View(), "kept|aGVsbG8=\r\n");
  EXPECT_EQ(target.Position(), 0);
  EXPECT_EQ(events, (std::vector<std::string>{"begin", "end at 0"}));

  // The method is taken at every start.
  encoder.Method = uuCode;
  target.Clear();
  encoder.EncodeStream();
  // '%' is 32 + 5 bytes of "hello".
  EXPECT_EQ(target.View(), "%:&5L;&\\\r\n`\r\n");
}

TEST(KVUUProcessor, SourceYieldingLessThanItsSizeEndsTheText) {
  // The claimed 1000 bytes yield 50 and then 0, and the text ends there as for 50 bytes.
  TScriptedStream source(1000, {50});
  EXPECT_EQ(Encode(source, uuMime), EncodeText(std::string(50, 'a'), uuMime));
}

TEST(KVUUProcessor, ReadFailureRewindsTargetFiresEndAndGoesOn) {
  // The block is 184320 bytes, read once; the second read throws.
  const int64_t block = 4096 * 45;
  TScriptedStream source(10 * block, {block, -1});
  TMemoryStream target;
  TKVUUProcessor encoder(nullptr);
  encoder.Method = uuCode;
  int ends = 0;
  encoder.OnEndEncode = [&](TObject*) { ++ends; };
  encoder.SourceStream = &source;
  encoder.TargetStream = &target;
  EXPECT_THROW(encoder.EncodeStream(), EReadError);
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(target.Position(), 0);
  // The lines of the block read before the failure stay, with no end line.
  EXPECT_EQ(target.Size(), 4096 * 63);
  EXPECT_EQ(target.View().substr(0, 63), EncodeText(std::string(45, 'a'), uuCode).substr(0, 63));
}

namespace {

// A target that makes the source file grow with each of its first writes, as
// a log being written grows while it is attached.
class TGrowingSourceTarget final : public TStream {
public:
  explicit TGrowingSourceTarget(std::string sourcePath) : sourcePath_(std::move(sourcePath)) {}

  int64_t Read(void* buffer, int64_t count) override { return text.Read(buffer, count); }
  int64_t Write(const void* buffer, int64_t count) override {
    // Only the first five writes append 100000 bytes to the source file.
    if (++writes_ > 5) return text.Write(buffer, count);
    if (std::FILE* file = std::fopen(sourcePath_.c_str(), "ab")) {
      const std::string more(100000, 'x');
      std::fwrite(more.data(), 1, more.size(), file);
      std::fclose(file);
    }
    return text.Write(buffer, count);
  }
  int64_t Position() const override { return text.Position(); }
  void SetPosition(int64_t position) override { text.SetPosition(position); }
  int64_t Size() const override { return text.Size(); }

  TMemoryStream text;

private:
  std::string sourcePath_;
  int writes_ = 0;
};

} // namespace

TEST(KVUUProcessor, AFileGrowingWhileEncodedIsEncodedAsItWasAtTheStart) {
  TempDir dir;
  const std::string bytes = RandomBytes(1000000, 7);
  const std::string path = dir.Write("growing.log", bytes);
  TFileStream source(path);
  TGrowingSourceTarget target(path);
  TKVUUProcessor encoder(nullptr);
  encoder.SourceStream = &source;
  encoder.TargetStream = &target;
  encoder.EncodeStream();
  EXPECT_GT(source.Size(), static_cast<int64_t>(bytes.size())); // it did grow meanwhile
  // Compared whole: a text diff of megabytes would take longer than the test.
  const std::string expected = EncodeText(bytes, uuMime);
  // The expected text is built from the million bytes first written, so the size taken at the
  // start bounds the read.
  EXPECT_TRUE(target.text.View() == expected)
      << target.text.Size() << " bytes of text for " << expected.size() << " expected";
}
