// Fuzz target: ExtractField and ExtractAddress against a plain split of the
// text. Input: the delimiter, the field number (a signed byte), the text.
#include "smtp/KVsmtp.h"
#include "tests/fuzz/FuzzCheck.h"
#include "transport/Lcore.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

std::vector<std::string> Split(const std::string& text, char delimiter) {
  std::vector<std::string> pieces(1);
  for (const char c : text) {
    if (c == delimiter)
      pieces.emplace_back();
    else
      pieces.back() += c;
  }
  return pieces;
}

std::string Field(const std::string& text, char delimiter, int number) {
  const auto pieces = Split(text, delimiter);
  if (number < 1 || number > static_cast<int>(pieces.size())) return {};
  return pieces[static_cast<std::size_t>(number - 1)];
}

// The text after the first "<" up to the next "<" or ">"; else after the
// first ":" up to the next ":"; else the entry itself.
std::string Address(const std::string& entry) {
  if (const auto open = entry.find('<'); open != std::string::npos) {
    const auto close = entry.find_first_of("<>", open + 1);
    return entry.substr(open + 1,
                        close == std::string::npos ? std::string::npos : close - open - 1);
  }
  if (const auto colon = entry.find(':'); colon != std::string::npos) {
    const auto next = entry.find(':', colon + 1);
    return entry.substr(colon + 1,
                        next == std::string::npos ? std::string::npos : next - colon - 1);
  }
  return entry;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const char delimiter = static_cast<char>(data[0]);
  const int number = static_cast<int8_t>(data[1]);
  const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);

  const std::string field = ExtractField(text, delimiter, number);
  FuzzCheck(field == Field(text, delimiter, number), "ExtractField is the Number-th piece",
            "got [" + field + "]");
  const std::string address = TKVSMTP::ExtractAddress(text);
  FuzzCheck(address == Address(text), "ExtractAddress takes the bracketed or colon part",
            "got [" + address + "]");
  FuzzCheck(address.find_first_of("<>") == std::string::npos || text.find('<') == std::string::npos,
            "a bracketed address holds no bracket");
  return 0;
}
