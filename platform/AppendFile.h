// A file that only grows: lines are appended, and Sync puts what was
// appended on the disk (fdatasync) before the caller takes the step that
// depends on it. Never opened through a symbolic link, so a name that
// someone else placed in the folder cannot make the writer change a file
// of theirs.
//
// Room for the next records is written ahead (zero bytes, in steps), so
// that a record and its Sync change neither the file's size nor its
// blocks: the sync then writes the record's page and flushes the disk,
// without a commit of the file system's own journal, which costs several
// times as much and also waits for every other program's pending writes.
// The room is cut off when the file is closed; a file whose writer was
// killed ends in zero bytes, which no record holds: the text ends at the
// first of them.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

namespace platform {

class AppendFile {
public:
  enum class Start { Continue, Anew };
  // Opens the file, made when missing; Anew empties it first, else the text
  // goes on after its last line end (a line cut off is dropped). Raises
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

  // The text of a file (up to its room written ahead), never read through a
  // symbolic link; nothing when the file is not there. Raises EFOpenError when it is there
  // but cannot be read.
  static std::optional<std::string> ReadAll(const std::string& path);

private:
  [[noreturn]] void Fail(int code) const;
  // Makes room for count more bytes after the text.
  void Reserve(std::size_t count);

  std::string path_;
  int fd_ = -1;
  off_t end_ = 0;      // of the text
  off_t reserved_ = 0; // of the room written ahead
};

} // namespace platform
