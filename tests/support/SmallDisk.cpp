/*
 * Mounts a tmpfs of a given size over a folder for the life of a SmallDisk, and fills a file on
 * such a disk until writes fail with ENOSPC.
 */
#include "tests/support/SmallDisk.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

SmallDisk::SmallDisk(std::string path, std::size_t bytes) : path_(std::move(path)) {
  const std::string options = "size=" + std::to_string(bytes);
  // The size option caps the tmpfs; a failed mount leaves mounted_ false, so the destructor then
  // unmounts nothing.
  mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) == 0;
  if (!mounted_)
    why_ = "mounting a small tmpfs needs root (or CAP_SYS_ADMIN): " +
           std::string(std::strerror(errno));
}

SmallDisk::~SmallDisk() {
  // MNT_DETACH unmounts lazily, so a file still open on the disk does not stop the destructor.
  if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
}

bool FillUp(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const std::string block(4096, 'x');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  // A last partial block may still have fitted; one byte at a time finds the end.
  while (::write(fd, "x", 1) > 0) {
  }
  // errno still holds the failure of the last write here, so it must be read before close can
  // change it.
  const bool full = errno == ENOSPC;
  ::close(fd);
  return full;
}
