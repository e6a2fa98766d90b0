/*
 * The lock is an flock on a read-only descriptor of the folder. Closing it, in Unlock or the
 * destructor, releases the lock.
 */
#include "platform/FolderLock.h"

#include "platform/TextFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace platform {

FolderLock::~FolderLock() {
  Unlock();
}

int FolderLock::TryLock(const std::string& folder) {
  if (fd_ >= 0) return 0;
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int code = errno;
    ::close(fd);
    // EWOULDBLOCK means another holder has it.
    return code == EWOULDBLOCK ? FileLocked : code;
  }
  fd_ = fd;
  return 0;
}

void FolderLock::Unlock() {
  if (fd_ < 0) return;
  ::close(fd_); // the lock goes with the descriptor
  fd_ = -1;
}

} // namespace platform
