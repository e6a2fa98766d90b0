// A file that only grows: lines are appended, and Sync puts what was
// appended on the disk (fdatasync) before the caller takes the step that
// depends on it. Never opened through a symbolic link, so a name that
// someone else placed in the folder cannot make the writer change a file
// of theirs.
#pragma once

#include <optional>
#include <string>

namespace platform {

class AppendFile {
public:
  enum class Start { Continue, Anew };
  // Opens the file, made when missing; Anew empties it first. Raises
  // EFCreateError ("Cannot open <path>: <reason>").
  AppendFile(std::string path, Start start);
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Writes the bytes whole at the file's end. Raises EWriteError
  // ("Cannot write <path>: <reason>").
  void Append(const std::string& bytes);
  // Returns once everything appended so far is on the disk; raises EWriteError.
  void Sync();
  const std::string& Path() const noexcept { return path_; }

  // The whole content of a file, never read through a symbolic link;
  // nothing when the file is not there. Raises EFOpenError when it is there
  // but cannot be read.
  static std::optional<std::string> ReadAll(const std::string& path);

private:
  [[noreturn]] void Fail(int code) const;

  std::string path_;
  int fd_ = -1;
};

} // namespace platform
