#include "platform/AppendFile.h"

#include "platform/Exceptions.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace platform {

AppendFile::AppendFile(std::string path, Start start) : path_(std::move(path)) {
  int flags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
  if (start == Start::Anew) flags |= O_TRUNC;
  fd_ = ::open(path_.c_str(), flags, 0644);
  if (fd_ < 0) {
    const int code = errno;
    throw EFCreateError(
        "Cannot open " + path_ + ": " +
        (code == ELOOP ? std::string("it is a symbolic link") : std::string(std::strerror(code))));
  }
}

AppendFile::~AppendFile() {
  if (fd_ >= 0) ::close(fd_);
}

void AppendFile::Fail(int code) const {
  throw EWriteError("Cannot write " + path_ + ": " + std::strerror(code));
}

void AppendFile::Append(const std::string& bytes) {
  const char* at = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, at, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail(errno);
    }
    at += n;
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
    throw EFOpenError("Cannot open " + path + ": " +
                      (errno == ELOOP ? std::string("it is a symbolic link")
                                      : std::string(std::strerror(errno))));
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
  return content;
}

} // namespace platform
