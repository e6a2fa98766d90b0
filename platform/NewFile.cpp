/*
 * Creates the file with O_CREAT|O_EXCL and O_NOFOLLOW, takes bytes through Write, and keeps it
 * only once Finish has set finished_; otherwise the destructor unlinks the path.
 */
#include "platform/NewFile.h"

#include "platform/Exceptions.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace platform {

NewFile::NewFile(std::string path) : path_(std::move(path)) {
  fd_ =
      ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd_ < 0) throw EFCreateError("Cannot create " + path_ + ": " + std::strerror(errno));
}

NewFile::~NewFile() {
  if (finished_) return;
  if (fd_ >= 0) ::close(fd_);
  ::unlink(path_.c_str());
}

void NewFile::Fail(int code) {
  throw EWriteError("Cannot write " + path_ + ": " + std::strerror(code));
}

void NewFile::Write(const char* bytes, std::size_t count) {
  while (count > 0) {
    // A short write is resumed: 10 bytes with 4 written leaves 6 to send from bytes + 4.
    const ssize_t n = ::write(fd_, bytes, count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail(errno);
    bytes += n;
    count -= static_cast<std::size_t>(n);
  }
}

void NewFile::Finish() {
  const int result = ::close(fd_);
  fd_ = -1;
  // fd_ is already -1 when Fail throws, so the destructor only unlinks.
  if (result != 0 && errno != EINTR) Fail(errno);
  finished_ = true;
}

} // namespace platform
