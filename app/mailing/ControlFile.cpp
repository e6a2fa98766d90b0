#include "app/mailing/ControlFile.h"

#include "platform/SysUtils.h"

namespace controllines {

std::string WithoutByteOrderMark(const std::string& firstLine) {
  static const std::string kMark = "\xEF\xBB\xBF";
  return firstLine.starts_with(kMark) ? firstLine.substr(kMark.size()) : firstLine;
}

std::string TrimBlanks(const std::string& line) {
  const auto first = line.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return line.substr(first, line.find_last_not_of(" \t") + 1 - first);
}

int32_t PortNumber(const std::string& line) {
  const std::string text = TrimBlanks(line);
  const int32_t port = platform::StrToInt(text);
  // The transport keeps 16 bits: 70000 would quietly become port 4464.
  if (port < 1 || port > 65535)
    throw EInvalidPort("'" + text + "' is not a valid port number (1 to 65535)");
  return port;
}

} // namespace controllines
