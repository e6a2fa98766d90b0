// A small file system of its own (tmpfs) for tests that need a disk that
// fills up: mounted over a folder, unmounted again at the end. Mounting
// needs root or CAP_SYS_ADMIN; without it Mounted() is false and Why() says
// why, for the test's skip.
#pragma once

#include <cstddef>
#include <string>

class SmallDisk {
public:
  SmallDisk(std::string path, std::size_t bytes);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool Mounted() const noexcept { return mounted_; }
  const std::string& Why() const noexcept { return why_; }

private:
  std::string path_;
  bool mounted_ = false;
  std::string why_;
};

// Writes to the file (appending; made when missing) until the disk is full;
// false when the writing ended for another reason than a full disk.
bool FillUp(const std::string& path);
