// A file made anew for writing bytes: never one that is there already and
// never through a symbolic link, so a name that someone else placed in the
// folder cannot make the writer overwrite or empty a file of theirs. A file
// that is not finished is removed again when the object goes, so nothing cut
// off stays behind.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

class NewFile {
public:
  // Makes the file; raises EFCreateError ("Cannot create <path>: <reason>").
  explicit NewFile(std::string path);
  // Removes the file unless Finish has succeeded.
  ~NewFile();
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  // Raises EWriteError ("Cannot write <path>: <reason>").
  void Write(const char* bytes, std::size_t count);
  // Closes the file, which stays; raises EWriteError when the close fails.
  void Finish();
  const std::string& Path() const noexcept { return path_; }

private:
  [[noreturn]] void Fail(int code);

  std::string path_;
  int fd_ = -1;
  bool finished_ = false;
};

} // namespace platform
