/*
 * Makes text from outside printable by writing its control bytes as \xHH escapes; OneLine also
 * strips trailing line ends first, so the result fits on one line of a log or terminal.
 */
#include "app/frontend/VisibleText.h"

namespace {

// Appends the backslash-x prefix and then the high and low nibble as hex digits, so 0x1B gives
// \x1b.
void AppendEscaped(std::string& out, unsigned char byte) {
  static constexpr char Hex[] = "0123456789abcdef";
  out += "\\x";
  out += Hex[byte >> 4];
  out += Hex[byte & 15];
}

} // namespace

std::string VisibleText(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) {
      AppendEscaped(shown, byte);
    } else if (byte == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // A C1 control in UTF-8 is 0xC2 followed by a byte from 0x80 to 0x9F; both bytes are
      // escaped, and the pre-increment skips the second byte.
      AppendEscaped(shown, byte);
      AppendEscaped(shown, static_cast<unsigned char>(text[++i]));
    } else {
      shown += text[i];
    }
  }
  return shown;
}

std::string OneLine(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.pop_back();
  return VisibleText(text);
}
