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
//
// A sync can also run beside the caller (StartSync, then Synced): on a
// thread of the file's own, one sync at a time, whose end wakes the
// message loop, so that the caller waits for the disk only where a step
// depends on it and does other work meanwhile.
#pragma once

#include <cstdint>
#include <memory>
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
  // Has everything appended so far put on the disk beside the caller, and
  // returns at once. Requests made while a sync runs are served together by
  // one more sync after it.
  void StartSync();
  // Whether what was appended before the last StartSync is on the disk;
  // raises EWriteError when a sync since the last check failed. The end of
  // a sync wakes the message loop, so a wait that takes turns sees it at once.
  bool Synced();
  const std::string& Path() const noexcept { return path_; }

  // The text of a file (up to its room written ahead), never read through a
  // symbolic link; nothing when the file is not there. Raises EFOpenError when it is there
  // but cannot be read.
  static std::optional<std::string> ReadAll(const std::string& path);

private:
  [[noreturn]] void Fail(int code) const;
  // Makes room for count more bytes after the text.
  void Reserve(std::size_t count);

  class Syncer;

  std::string path_;
  int fd_ = -1;
  // Made with the first StartSync; ends (its sync done) before the file closes.
  std::unique_ptr<Syncer> syncer_;
  uint64_t syncWanted_ = 0; // requests made, counted
  off_t end_ = 0;           // of the text
  off_t reserved_ = 0;      // of the room written ahead
};

} // namespace platform
