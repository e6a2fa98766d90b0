// Fuzz target: the control-file line reader. The input becomes a file, read
// as the run reads it (ReadLn while not Eof); the lines must be the file's
// bytes up to the first Ctrl-Z cut at CR, CR LF and lone LF, with nothing lost
// and nothing after the end. An odd first byte shifts the input across the
// reader's 64 KiB buffer boundary, so line ends split between two reads.
#include "platform/TextFile.h"
#include "tests/fuzz/FuzzCheck.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t ReaderBuffer = 64 * 1024;

std::vector<std::string> Reference(const std::string& bytes) {
  const std::string text = bytes.substr(0, bytes.find('\x1a'));
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find_first_of("\r\n", at);
    if (end == std::string::npos) {
      lines.push_back(text.substr(at));
      break;
    }
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
    if (text[end] == '\r' && at < text.size() && text[at] == '\n') ++at;
  }
  return lines;
}

// One in-memory file for the whole campaign, reached by a path name.
int MemoryFile() {
  static const int fd = memfd_create("farnpost-fuzz", 0);
  return fd;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string bytes;
  if (data[0] & 1) bytes.assign(ReaderBuffer - 1 - data[0] / 2, 'x');
  bytes.append(reinterpret_cast<const char*>(data + 1), size - 1);

  const int fd = MemoryFile();
  FuzzCheck(fd >= 0 && ftruncate(fd, 0) == 0 &&
                pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()),
            "the test file is written");

  platform::TextFile file;
  file.Assign("/proc/self/fd/" + std::to_string(fd));
  FuzzCheck(file.TryReset() == 0, "the file opens");
  std::vector<std::string> lines;
  while (!file.Eof()) {
    lines.push_back(file.ReadLn());
    FuzzCheck(lines.size() <= bytes.size(), "every line takes at least one byte");
  }
  FuzzCheck(lines == Reference(bytes), "lines are cut at CR, CR LF and LF up to Ctrl-Z");
  FuzzCheck(file.ReadLn().empty() && file.Eof(), "reading at the end gives an empty line");
  FuzzCheck(file.TryClose() == 0, "the file closes");
  return 0;
}
