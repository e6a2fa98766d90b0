/*
 * Implements the text-file layer on POSIX descriptors. Every opening path except TryRewrite goes
 * through OpenRegular, which rejects anything but a regular file before switching the descriptor
 * back to blocking. TextFile keeps one descriptor, a mode and, while reading, a 64 KiB buffer
 * whose begin_ and end_ mark the bytes not yet taken; ReadLn and Eof draw on it through Fill and
 * PeekByte, while CheckLineLengths reads with pread and leaves the buffer and file offset alone.
 * Try operations return a code; the others hand it to Check, which throws.
 */
#include "platform/TextFile.h"

#include "platform/Exceptions.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr char CtrlZ = 26;
constexpr std::size_t BufferSize = 64 * 1024;

// Loops over partial writes and EINTR; returns 0 or the failing errno.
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

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Opens a name non-blocking, so that a FIFO cannot hang the open, and keeps
// the descriptor only for a regular file; returns the descriptor or -errno.
int OpenRegular(const std::string& name, int flags) {
  // The 0644 mode matters only when the flags carry O_CREAT.
  const int fd = ::open(name.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
  if (fd < 0) return -errno;
  struct stat info {};
  // A failed fstat keeps its own errno; a folder gives EISDIR and any other non-regular file
  // NotARegularFile.
  const int code = ::fstat(fd, &info) != 0  ? errno
                   : S_ISDIR(info.st_mode)  ? EISDIR
                   : !S_ISREG(info.st_mode) ? NotARegularFile
                                            : 0;
  if (code != 0) {
    ::close(fd);
    return -code;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

} // namespace

std::string IoErrorText(int code) {
  // 103 and numbers outside 1 to 4095 get the numbered text instead of strerror's.
  if (code == FileNotOpen || code <= 0 || code > 4095) return "I/O error " + std::to_string(code);
  return std::strerror(code);
}

std::string SmallFileFault(int code, std::size_t limit) {
  switch (code) {
  case EISDIR:
    return "is a folder, not a file";
  case NotARegularFile:
    return "is not a regular file";
  case EFBIG:
    // Whole MiB rounded down: a limit of 1572864 bytes reads as 1 MiB.
    return "is larger than " + std::to_string(limit / 1024 / 1024) + " MiB";
  default:
    return "cannot be read: " + IoErrorText(code);
  }
}

int TryReadSmallFile(const std::string& name, std::size_t limit, std::string& bytes) {
  bytes.clear();
  if (name.find('\0') != std::string::npos) return ENOENT;
  const int fd = OpenRegular(name, O_RDONLY);
  if (fd < 0) return -fd;
  int code = 0;
  char buffer[BufferSize];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      code = errno;
      break;
    }
    if (n == 0) break;
    // A file that grows while it is read is cut off here too.
    if (bytes.size() + static_cast<std::size_t>(n) > limit) {
      code = EFBIG;
      break;
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // On any failure the caller gets no partial content.
  if (code != 0) bytes.clear();
  return code;
}

TextFile::~TextFile() {
  if (fd_ >= 0) ::close(fd_);
}

void TextFile::Check(int code) {
  if (code != 0) throw EInOutError(code, IoErrorText(code));
}

int TextFile::TryRewrite() {
  if (IsOpen()) TryClose();
  // O_NOFOLLOW makes a symbolic link fail with ELOOP, which is SymbolicLink.
  fd_ = ::open(name_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd_ < 0) return errno;
  mode_ = Mode::Writing;
  return 0;
}

int TextFile::TryRewriteLocked() {
  if (IsOpen()) TryClose();
  // Another program may move the name to a new file between the open and the
  // lock; the lock must be on the file that carries the name.
  for (int attempt = 0; attempt < 8; ++attempt) {
    // No O_TRUNC: the file must not be emptied before this process holds the lock.
    const int fd = OpenRegular(name_, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW);
    if (fd < 0) return -fd;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int code = errno;
      ::close(fd);
      return code == EWOULDBLOCK ? FileLocked : code;
    }
    struct stat opened {
    }, named{};
    if (::fstat(fd, &opened) != 0 || ::stat(name_.c_str(), &named) != 0 ||
        !SameFile(opened, named)) {
      ::close(fd);
      // The name now leads to another file, so the loop opens it anew; after eight such tries the
      // result is FileLocked.
      continue;
    }
    // Truncating only now leaves a file that another holder has locked intact.
    if (::ftruncate(fd, 0) != 0) {
      const int code = errno;
      ::close(fd);
      return code;
    }
    fd_ = fd;
    mode_ = Mode::Writing;
    return 0;
  }
  return FileLocked;
}

int TextFile::TryAppend() {
  if (IsOpen()) TryClose();
  const int fd = OpenRegular(name_, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW);
  if (fd < 0) return -fd;
  fd_ = fd;
  mode_ = Mode::Writing;
  return 0;
}

int TextFile::TryReset() {
  if (IsOpen()) TryClose();
  const int fd = OpenRegular(name_, O_RDONLY);
  if (fd < 0) return -fd;
  fd_ = fd;
  mode_ = Mode::Reading;
  // A fresh buffer and line count, so ReadLn numbers lines from 1 again.
  buffer_.resize(BufferSize);
  begin_ = end_ = 0;
  linesRead_ = 0;
  return 0;
}

bool TextFile::NameLeadsHere() const {
  if (!IsOpen()) return false;
  struct stat opened {
  }, named{};
  return ::fstat(fd_, &opened) == 0 && ::stat(name_.c_str(), &named) == 0 &&
         SameFile(opened, named);
}

void TextFile::LineTooLong(int64_t number) const {
  throw EInOutError(E2BIG, "Line " + std::to_string(number) + " of " + name_ + " is longer than " +
                               std::to_string(lineLimit_) + " characters");
}

void TextFile::CheckLineLengths() {
  if (mode_ != Mode::Reading) Check(FileNotOpen);
  if (lineLimit_ == 0) return;
  std::vector<char> block(BufferSize);
  int64_t number = 1;
  std::size_t length = 0;
  bool afterCr = false;
  for (off_t offset = 0;;) {
    // pread leaves the descriptor's offset and the read buffer untouched, which is what keeps the
    // read position.
    const ssize_t n = ::pread(fd_, block.data(), block.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Check(errno);
    if (n <= 0) return;
    offset += n;
    // The same line ends as ReadLn's: CR, CR LF or a lone LF; Ctrl-Z ends the file.
    for (ssize_t i = 0; i < n; ++i) {
      const char c = block[static_cast<std::size_t>(i)];
      if (c == CtrlZ) return;
      const bool secondHalf = c == '\n' && afterCr;
      afterCr = c == '\r';
      if (secondHalf) continue;
      if (c == '\r' || c == '\n') {
        ++number;
        length = 0;
      } else if (++length > lineLimit_) {
        LineTooLong(number);
      }
    }
  }
}

int TextFile::TryClose() {
  if (!IsOpen()) return FileNotOpen;
  // The descriptor is dropped and the mode reset even when close fails.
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
  // The whole line goes to WriteAll at once, so it has reached the system before the call returns.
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
  // Counted before reading, so the number LineTooLong reports is 1-based.
  ++linesRead_;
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
    // Checked after each buffered piece, so an overlong line fails soon after it passes the limit
    // rather than once it is whole.
    if (lineLimit_ != 0 && line.size() > lineLimit_) LineTooLong(linesRead_);
    if (i == available) continue;
    const char stop = start[i];
    if (stop == CtrlZ) return line; // the end of the file; Ctrl-Z stays unread
    ++begin_;
    // PeekByte may refill the buffer, so a CR LF split across two reads still counts as one line
    // end.
    if (stop == '\r' && PeekByte(code) == '\n') ++begin_;
    Check(code);
    return line;
  }
  // At the physical end a last line without an ending is returned, or an empty one when nothing
  // was left.
  Check(code);
  return line;
}

} // namespace platform
