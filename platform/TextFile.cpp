#include "platform/TextFile.h"

#include "platform/Exceptions.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr char CtrlZ = 26;
constexpr std::size_t BufferSize = 64 * 1024;

int WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

} // namespace

std::string IoErrorText(int code) {
  if (code == FileNotOpen || code <= 0 || code > 4095) return "I/O error " + std::to_string(code);
  return std::strerror(code);
}

TextFile::~TextFile() {
  if (fd_ >= 0) ::close(fd_);
}

void TextFile::Check(int code) {
  if (code != 0) throw EInOutError(code, IoErrorText(code));
}

int TextFile::TryRewrite() {
  if (IsOpen()) TryClose();
  fd_ = ::open(name_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) return errno;
  mode_ = Mode::Writing;
  return 0;
}

int TextFile::TryReset() {
  if (IsOpen()) TryClose();
  fd_ = ::open(name_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd_ < 0) return errno;
  struct stat info {};
  const int code = ::fstat(fd_, &info) != 0 ? errno : S_ISDIR(info.st_mode) ? EISDIR : 0;
  if (code != 0) {
    ::close(fd_);
    fd_ = -1;
    return code;
  }
  // Only the open was non-blocking, so that a FIFO cannot hang it.
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
  mode_ = Mode::Reading;
  buffer_.resize(BufferSize);
  begin_ = end_ = 0;
  return 0;
}

int TextFile::TryClose() {
  if (!IsOpen()) return FileNotOpen;
  const int code = ::close(fd_) == 0 ? 0 : errno;
  fd_ = -1;
  mode_ = Mode::Closed;
  buffer_.clear();
  buffer_.shrink_to_fit();
  begin_ = end_ = 0;
  return code;
}

int TextFile::TryWriteLn(std::string_view text) {
  if (mode_ != Mode::Writing) return FileNotOpen;
  std::string line;
  line.reserve(text.size() + 2);
  line.append(text).append("\r\n");
  return WriteAll(fd_, line.data(), line.size());
}

void TextFile::WriteLn(std::string_view text) {
  Check(TryWriteLn(text));
}

bool TextFile::Fill(int& code) {
  if (begin_ < end_) return true;
  begin_ = end_ = 0;
  for (;;) {
    const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      code = errno;
      return false;
    }
    end_ = static_cast<std::size_t>(n);
    return n > 0;
  }
}

int TextFile::PeekByte(int& code) {
  if (!Fill(code)) return -1;
  return static_cast<unsigned char>(buffer_[begin_]);
}

bool TextFile::Eof() {
  if (mode_ != Mode::Reading) Check(FileNotOpen);
  int code = 0;
  const int next = PeekByte(code);
  Check(code);
  return next < 0 || next == CtrlZ;
}

std::string TextFile::ReadLn() {
  if (mode_ != Mode::Reading) Check(FileNotOpen);
  std::string line;
  int code = 0;
  while (Fill(code)) {
    const char* start = buffer_.data() + begin_;
    const std::size_t available = end_ - begin_;
    std::size_t i = 0;
    while (i < available && start[i] != '\r' && start[i] != '\n' && start[i] != CtrlZ)
      ++i;
    line.append(start, i);
    begin_ += i;
    if (i == available) continue;
    const char stop = start[i];
    if (stop == CtrlZ) return line; // the end of the file; Ctrl-Z stays unread
    ++begin_;
    if (stop == '\r' && PeekByte(code) == '\n') ++begin_;
    Check(code);
    return line;
  }
  Check(code);
  return line;
}

} // namespace platform
