#include "encoder/QuotedPrintable.h"

namespace quotedprintable {

namespace {

constexpr char Hex[] = "0123456789ABCDEF";

std::string Escaped(unsigned char byte) {
  return {'=', Hex[byte >> 4], Hex[byte & 15]};
}

// Printable ASCII but "=" stands for itself, and so do blank and tab
// inside a line (RFC 2045 6.7 rules 2 and 3).
bool IsLiteral(unsigned char byte) {
  return (byte >= 33 && byte <= 126 && byte != '=') || byte == ' ' || byte == '\t';
}

} // namespace

std::string EncodeLine(std::string_view line) {
  std::string encoded;
  std::string current; // the encoded line being filled
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto byte = static_cast<unsigned char>(line[i]);
    const bool last = i + 1 == line.size();
    const auto token = [&] {
      // A blank at the line's end would be taken off by the way (rule 3).
      if (!IsLiteral(byte) || (last && (byte == ' ' || byte == '\t'))) return Escaped(byte);
      if (current.empty() && (byte == '.' || line.substr(i, 5) == "From ")) return Escaped(byte);
      return std::string(1, static_cast<char>(byte));
    };
    std::string next = token();
    // Room for the soft line break, unless this is the line's last token.
    const std::size_t room = last ? MaxLine : MaxLine - 1;
    if (!current.empty() && current.size() + next.size() > room) {
      encoded += current + "=\r\n";
      current.clear();
      next = token(); // it now begins a line
    }
    current += next;
  }
  return encoded + current;
}

} // namespace quotedprintable
