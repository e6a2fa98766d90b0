/*
 * Turns the bytes of the mail-text file into lines. ReadLines reads at most MaxBytes through the
 * platform reader and converts UTF-16 that starts with a byte-order mark to UTF-8. It then refuses
 * a file that holds NUL bytes and passes the rest to SplitLines, which drops a UTF-8 byte-order
 * mark and splits at CR LF, LF or CR. Every refusal throws EBodyText through Refuse, with a text
 * that names the file.
 */
#include "app/compose/BodyText.h"

#include "platform/TextFile.h"

#include <cerrno>
#include <cstdint>

namespace bodytext {

namespace {

// Encodes one code point as one to four UTF-8 bytes; callers pass at most 0x10FFFF. For example
// U+20AC is below 0x10000, so it becomes the three bytes E2 82 AC.
void AppendUtf8(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// UTF-16 after its byte-order mark; what is not a character (a lone
// surrogate, an odd last byte) becomes U+FFFD.
std::string Utf16ToUtf8(const std::string& bytes, bool bigEndian) {
  const auto unit = [&](std::size_t at) -> uint32_t {
    const auto first = static_cast<uint8_t>(bytes[at]);
    const auto second = static_cast<uint8_t>(bytes[at + 1]);
    return bigEndian ? (first << 8 | second) : (second << 8 | first);
  };
  constexpr uint32_t Replacement = 0xFFFD;
  std::string utf8;
  // Starts at 2 to skip the two-byte byte-order mark; the loop runs while a whole two-byte unit
  // remains.
  std::size_t at = 2;
  for (; at + 1 < bytes.size(); at += 2) {
    const uint32_t code = unit(at);
    // A high surrogate followed by a low one joins into one code point: D83D DE00 gives 0x10000 +
    // (0x3D << 10) + 0x200 = 0x1F600, and the extra step skips the low unit.
    if (code >= 0xD800 && code <= 0xDBFF && at + 3 < bytes.size()) {
      const uint32_t low = unit(at + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        AppendUtf8(utf8, 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00));
        at += 2;
        continue;
      }
    }
    AppendUtf8(utf8, code >= 0xD800 && code <= 0xDFFF ? Replacement : code);
  }
  // One odd byte left after the last whole unit becomes one U+FFFD.
  if (at < bytes.size()) AppendUtf8(utf8, Replacement);
  return utf8;
}

[[noreturn]] void Refuse(const std::string& path, const std::string& why) {
  throw EBodyText("The mail text " + path + " " + why + ". Nothing was sent.");
}

} // namespace

std::vector<std::string> SplitLines(std::string text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    // CR LF counts as one line end, a lone CR or LF as one. A text ending in a line end gives no
    // empty last line, but an empty line between two line ends is kept.
    start = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
  }
  return lines;
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::string bytes;
  if (const int code = platform::TryReadSmallFile(path, MaxBytes, bytes); code != 0)
    Refuse(path, platform::SmallFileFault(code, MaxBytes));
  // The first byte picks the order: FE FF is big-endian, FF FE little-endian. Conversion comes
  // before the NUL check because UTF-16 text of plain letters is full of zero bytes.
  if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF"))
    bytes = Utf16ToUtf8(bytes, bytes[0] == '\xFE');
  // A NUL byte is no part of a text a person writes: this is another kind of
  // file, named by mistake.
  if (bytes.find('\0') != std::string::npos)
    Refuse(path, "holds NUL bytes, so it is no plain text file");
  return SplitLines(std::move(bytes));
}

} // namespace bodytext
