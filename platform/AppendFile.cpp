#include "platform/AppendFile.h"

#include "platform/Exceptions.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// Room written ahead at a time: some dozens of records, so that the one
// sync that also puts the file's new size on the disk comes seldom, and a
// nearly full disk still has room for it.
constexpr off_t RoomStep = 16 * 1024;

std::string OpenFailure(const std::string& path, int code) {
  return "Cannot open " + path + ": " +
         (code == ELOOP ? std::string("it is a symbolic link") : std::string(std::strerror(code)));
}

} // namespace

AppendFile::AppendFile(std::string path, Start start) : path_(std::move(path)) {
  int flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
  if (start == Start::Anew) flags |= O_TRUNC;
  fd_ = ::open(path_.c_str(), flags, 0644);
  if (fd_ < 0) throw EFCreateError(OpenFailure(path_, errno));
  if (start == Start::Anew) return;
  struct stat status {};
  if (::fstat(fd_, &status) != 0) Fail(errno);
  reserved_ = status.st_size;
  // The text goes on after its last whole line: a line cut off by a writer
  // that was killed is dropped, and the room after it is reused.
  const std::string text = ReadAll(path_).value_or(std::string());
  end_ = static_cast<off_t>(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
}

AppendFile::~AppendFile() {
  if (fd_ < 0) return;
  // The room written ahead is no part of the text.
  if (reserved_ > end_ && ::ftruncate(fd_, end_) != 0) {
    // Left as it is: a reader stops at the first zero byte.
  }
  ::close(fd_);
}

void AppendFile::Fail(int code) const {
  throw EWriteError("Cannot write " + path_ + ": " + std::strerror(code));
}

void AppendFile::Reserve(std::size_t count) {
  if (end_ + static_cast<off_t>(count) <= reserved_) return;
  const off_t want = end_ + static_cast<off_t>(count) + RoomStep;
  static const std::string zeros(64 * 1024, '\0');
  while (reserved_ < want) {
    const std::size_t piece = static_cast<std::size_t>(
        std::min<off_t>(want - reserved_, static_cast<off_t>(zeros.size())));
    const ssize_t n = ::pwrite(fd_, zeros.data(), piece, reserved_);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A full disk leaves the room as it is: the record itself may still
      // fit, and only its own write failing is a failure.
      if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG) return;
      Fail(errno);
    }
    reserved_ += n;
  }
}

void AppendFile::Append(const std::string& bytes) {
  Reserve(bytes.size());
  const char* at = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::pwrite(fd_, at, left, end_);
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail(errno);
    }
    at += n;
    end_ += n;
    left -= static_cast<std::size_t>(n);
  }
}

void AppendFile::Sync() {
  while (::fdatasync(fd_) != 0)
    if (errno != EINTR) Fail(errno);
}

std::optional<std::string> AppendFile::ReadAll(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw EFOpenError(OpenFailure(path, errno));
  }
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      throw EFOpenError("Cannot read " + path + ": " + std::strerror(code));
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Room written ahead and never used is no part of the text.
  if (const std::size_t room = content.find('\0'); room != std::string::npos) content.resize(room);
  return content;
}

} // namespace platform
