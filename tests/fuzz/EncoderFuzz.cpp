// Fuzz target: the attachment encoder. Arbitrary bytes are encoded, by MIME
// base64 (first byte even) or uuencode (odd), and the text is checked line
// by line and decoded again by a reference decoder: the bytes must come back
// exactly.
#include "encoder/KVUUE.h"
#include "tests/fuzz/FuzzCheck.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// Both methods put 45 bytes on a full line: 60 base64 characters, or a uuencode length character
// stating 45 followed by 60 data characters.
constexpr std::size_t BytesPerLine = 45;

// Text after the last CR LF fails the check, so every line must be closed; an empty output gives
// no lines.
std::vector<std::string> SplitCrLf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = text.find("\r\n", at);
    FuzzCheck(end != std::string::npos, "every line ends with CR LF");
    lines.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string DecodeBase64(const std::vector<std::string>& lines, std::size_t size) {
  std::string bytes;
  for (std::size_t l = 0; l < lines.size(); ++l) {
    const std::string& line = lines[l];
    const bool last = l + 1 == lines.size();
    FuzzCheck(line.size() % 4 == 0 && (last ? line.size() <= 60 : line.size() == 60),
              "base64 lines hold 60 characters, the last one up to 60");
    for (std::size_t at = 0; at < line.size(); at += 4) {
      const std::string group = line.substr(at, 4);
      // Padding counts the bytes a group lacks: "QQ==" gives pad 2, and its bits 16<<18 yield the
      // single byte 64, 'A'.
      const std::size_t pad = group[3] != '=' ? 0 : group[2] != '=' ? 1 : 2;
      FuzzCheck(pad == 0 || (last && at + 4 == line.size()), "padding ends the text only");
      uint32_t bits = 0;
      for (std::size_t i = 0; i < 4 - pad; ++i) {
        const int v = Base64Value(group[i]);
        FuzzCheck(v >= 0, "only the base64 alphabet is used", group);
        bits |= static_cast<uint32_t>(v) << (18 - 6 * i);
      }
      for (std::size_t i = 0; i < 3 - pad; ++i)
        bytes += static_cast<char>((bits >> (16 - 8 * i)) & 0xFF);
    }
  }
  // The line count is the ceiling of size / 45, so empty input gives no lines and 46 bytes give
  // two.
  FuzzCheck(lines.size() == (size + BytesPerLine - 1) / BytesPerLine, "one line per 45 bytes");
  return bytes;
}

// The backquote stands for 0; every other character maps by subtracting 32, so '!' is 1 and '_' is
// 63.
int UuValue(char c) {
  FuzzCheck(c == '`' || (c >= '!' && c <= '_'), "only the uuencode alphabet is used");
  return c == '`' ? 0 : c - 32;
}

std::string DecodeUu(const std::vector<std::string>& lines, std::size_t size) {
  FuzzCheck(!lines.empty() && lines.back() == "`", "the text ends with the backquote line");
  std::string bytes;
  for (std::size_t l = 0; l + 1 < lines.size(); ++l) {
    const std::string& line = lines[l];
    const auto n = static_cast<std::size_t>(UuValue(line[0]));
    // A line of n bytes holds 4 characters per full triple, plus one more than the leftover bytes:
    // n = 45 gives 60, n = 4 gives 4 + 2 = 6.
    const std::size_t chars = n / 3 * 4 + (n % 3 ? n % 3 + 1 : 0);
    FuzzCheck(n >= 1 && n <= BytesPerLine && line.size() == 1 + chars,
              "the length character says what the line holds", line);
    FuzzCheck(l + 2 == lines.size() || n == BytesPerLine, "only the last data line is short");
    const std::size_t before = bytes.size();
    uint32_t bits = 0;
    std::size_t held = 0;
    // Each character adds 6 bits, and a byte is emitted whenever 8 are held; bits left over after
    // the last character are dropped.
    for (std::size_t i = 1; i < line.size(); ++i) {
      bits = (bits << 6) | static_cast<uint32_t>(UuValue(line[i]));
      held += 6;
      if (held >= 8) {
        held -= 8;
        bytes += static_cast<char>((bits >> held) & 0xFF);
      }
    }
    FuzzCheck(bytes.size() - before == n, "a line decodes to as many bytes as it says");
  }
  // One more line than the data needs, for the closing backquote line, so empty input encodes to
  // that line alone.
  FuzzCheck(lines.size() == 1 + (size + BytesPerLine - 1) / BytesPerLine, "one line per 45 bytes");
  return bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // An odd first byte selects uuencode and an even one selects base64; only the bytes after it are
  // encoded.
  const UUMethods method = data[0] & 1 ? uuCode : uuMime;
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);

  TMemoryStream source, target;
  source.Append(input);
  TKVUUProcessor encoder(nullptr);
  encoder.Method = method;
  encoder.SourceStream = &source;
  encoder.TargetStream = &target;
  encoder.EncodeStream();
  // The view is taken from position 0, and the check records that EncodeStream leaves the target
  // there.
  FuzzCheck(target.Position() == 0, "the target is left at its start");

  const auto lines = SplitCrLf(std::string(target.View()));
  const std::string decoded =
      method == uuMime ? DecodeBase64(lines, input.size()) : DecodeUu(lines, input.size());
  FuzzCheck(decoded == input, "the text decodes to the bytes");
  return 0;
}
