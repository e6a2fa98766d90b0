// Fuzz target: the reader of EHLO's capabilities. Input: the reply's lines,
// each ended by LF. Properties: STARTTLS only where an extension line says
// exactly that; every mechanism a valid name, upper case, listed once, found
// as a word on an extension line; at most 32; line ends do not matter.
#include "smtp/Submission.h"
#include "tests/fuzz/FuzzCheck.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace {

std::string Upper(std::string text) {
  for (char& c : text)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

bool IsExtensionLine(const std::string& line) {
  return line.size() >= 4 && line.compare(0, 3, "250") == 0 && (line[3] == '-' || line[3] == ' ');
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  std::vector<std::string> crlf;
  for (std::size_t at = 0; at < input.size();) {
    const std::size_t lf = input.find('\n', at);
    const std::size_t end = lf == std::string::npos ? input.size() : lf + 1;
    lines.push_back(input.substr(at, end - at));
    std::string bare = input.substr(at, (lf == std::string::npos ? end : lf) - at);
    while (!bare.empty() && bare.back() == '\r')
      bare.pop_back();
    crlf.push_back(bare + "\r\n");
    at = end;
  }

  const EhloCapabilities read = EhloCapabilities::Read(lines);
  const EhloCapabilities again = EhloCapabilities::Read(crlf);
  FuzzCheck(read.StartTls == again.StartTls && read.Auth == again.Auth,
            "line ends do not change what is read");

  // The words of the extension lines, upper case (split at blanks, tabs, "=").
  std::set<std::string> words;
  bool startTlsLine = false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (!IsExtensionLine(lines[i])) continue;
    std::string text = lines[i].substr(4);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
      text.pop_back();
    std::string word;
    std::vector<std::string> own;
    for (const char c : text + " ") {
      if (c == ' ' || c == '\t' || c == '=') {
        if (!word.empty()) own.push_back(Upper(word));
        word.clear();
      } else {
        word += c;
      }
    }
    words.insert(own.begin(), own.end());
    startTlsLine = startTlsLine || (own == std::vector<std::string>{"STARTTLS"} &&
                                    text.find('=') == std::string::npos);
  }
  FuzzCheck(!read.StartTls || startTlsLine, "STARTTLS only from a line that says exactly that");

  FuzzCheck(read.Auth.size() <= 32, "at most 32 mechanisms");
  std::set<std::string> seen;
  for (const std::string& name : read.Auth) {
    FuzzCheck(!name.empty() && name.size() <= 20, "a mechanism name has 1 to 20 characters", name);
    FuzzCheck(std::all_of(name.begin(), name.end(),
                          [](char c) {
                            return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                                   c == '_';
                          }),
              "a mechanism name is upper case letters, digits, - and _", name);
    FuzzCheck(seen.insert(name).second, "each mechanism once", name);
    FuzzCheck(words.count(name) == 1, "a mechanism is a word of an extension line", name);
  }
  return 0;
}
