// The lock by which one run at a time owns a folder's mailing: an
// exclusive advisory lock (flock) on the folder itself. Unlike a lock on
// one of its files, it stays with the folder whatever becomes of the log
// or the journal meanwhile (moved away by a log rotation, tidied up): a
// second run in the folder is kept out as long as the first holds it.
#pragma once

#include <string>

namespace platform {

class FolderLock {
public:
  FolderLock() = default;
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  // Takes the lock of the folder, unless it is held here already. Returns
  // 0, FileLocked while another holder has it, or the system's error
  // number when the folder cannot be opened.
  int TryLock(const std::string& folder = ".");
  void Unlock();
  bool Held() const noexcept { return fd_ >= 0; }

private:
  int fd_ = -1;
};

} // namespace platform
