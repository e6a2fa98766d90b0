// Fuzz target: the port conversion StrToInt against a reference reading of
// the same grammar (blanks, a sign, "$" or "0x" for hexadecimal, digits), and
// the decimal text of every number it returns read back to that number.
#include "platform/Exceptions.h"
#include "platform/SysUtils.h"
#include "tests/fuzz/FuzzCheck.h"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace {

std::optional<int32_t> Reference(const std::string& text) {
  std::size_t i = text.find_first_not_of(' ');
  if (i == std::string::npos) return std::nullopt;
  bool negative = false;
  if (text[i] == '+' || text[i] == '-') negative = text[i++] == '-';
  int base = 10;
  if (text.compare(i, 1, "$") == 0) {
    base = 16;
    i += 1;
  } else if (text.compare(i, 2, "0x") == 0 || text.compare(i, 2, "0X") == 0) {
    base = 16;
    i += 2;
  }
  const std::string digits = text.substr(std::min(i, text.size()));
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  const auto [end, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  // from_chars would take a sign of its own: only digits may follow here.
  if (digits[0] == '-' || digits[0] == '+') return std::nullopt;
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  // Hexadecimal reads up to 32 bits as they stand; decimal must fit the signed range.
  if (value > UINT32_MAX) return std::nullopt;
  if (base == 10 && value > (negative ? 0x80000000ull : 0x7FFFFFFFull)) return std::nullopt;
  const auto bits = static_cast<uint32_t>(value);
  return static_cast<int32_t>(negative ? 0u - bits : bits);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::optional<int32_t> got;
  try {
    got = platform::StrToInt(text);
  } catch (const EConvertError& error) {
    FuzzCheck(error.Message() == "'" + text + "' is not a valid integer value",
              "the conversion error quotes the text");
  }
  const auto expected = Reference(text);
  FuzzCheck(got == expected, "StrToInt reads the grammar",
            "text [" + text + "] got " + (got ? std::to_string(*got) : "error") + ", expected " +
                (expected ? std::to_string(*expected) : "error"));
  if (got) FuzzCheck(platform::StrToInt(std::to_string(*got)) == *got, "decimal text reads back");
  return 0;
}
