// Text files with numeric result codes, as the distribution run uses them.
//
// Every operation leaves a result code: 0 on success, the operating system's
// error number for a failed open, create, read, write or close, and 103 when
// the file is not open. The Try... operations return the code for the caller
// to test; the others raise EInOutError with the code's text on a non-zero code.
//
// Lines end at CR, at CR LF and at a lone LF; a byte 26 (Ctrl-Z) ends the file.
// Written lines end with CR LF and reach the operating system line by line, so
// a crash loses nothing that was written.
//
// Only regular files open: a FIFO would block a read for ever and a device
// such as /dev/zero would never end, so both fail like a file that cannot be
// opened, with NotARegularFile. A file opened for writing is never reached
// through a symbolic link (its name's last part): a link placed in a folder
// others can write would make the writer empty a file elsewhere; such a
// name fails with SymbolicLink.
#pragma once

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

constexpr int FileNotOpen = 103;
// The code for a name that leads to something other than a regular file
// (a FIFO, a device, a socket); a folder gives EISDIR.
constexpr int NotARegularFile = ENXIO;
// The code of TryRewriteLocked while another holder has the file locked.
constexpr int FileLocked = EWOULDBLOCK;
// The code for a name to be written that is a symbolic link.
constexpr int SymbolicLink = ELOOP;

// The file layer's text for a result code: the system's text for its error
// numbers, "I/O error %d" for 103 and for codes it does not know.
std::string IoErrorText(int code);

// Reads the whole of a regular file that holds at most limit bytes into
// bytes. Returns 0, the system's error number for a failed open or read,
// EISDIR for a folder, NotARegularFile for a FIFO or device (which is never
// read, so it cannot hang the caller), or EFBIG for a file that holds more.
int TryReadSmallFile(const std::string& name, std::size_t limit, std::string& bytes);
// Why TryReadSmallFile's file could not be taken, for a sentence that names
// it: "is a folder, not a file", "is larger than 1 MiB", "cannot be read: ...".
std::string SmallFileFault(int code, std::size_t limit);

class TextFile {
public:
  TextFile() = default;
  ~TextFile();
  TextFile(const TextFile&) = delete;
  TextFile& operator=(const TextFile&) = delete;

  // Binds the file to a name; an open file stays open until Close.
  void Assign(std::string fileName) { name_ = std::move(fileName); }
  const std::string& Name() const noexcept { return name_; }
  bool IsOpen() const noexcept { return fd_ >= 0; }

  // Creates the file for writing, emptying an existing one. An open file is closed first.
  int TryRewrite();
  // As TryRewrite, for a file that one writer at a time may own: the file is
  // opened without emptying it, then locked (an exclusive advisory lock held
  // until Close), and emptied only once the lock is held. While another holder
  // has it locked, nothing is changed and the result is FileLocked. Lines are
  // appended at the file's end, wherever others have moved it.
  int TryRewriteLocked();
  // Opens the file for writing at its end, made when missing; what it holds
  // stays. Lines are appended at the file's end, wherever others have moved
  // it. An open file is closed first.
  int TryAppend();
  // Opens an existing file for reading. An open file is closed first.
  int TryReset();
  int TryClose();
  int TryWriteLn(std::string_view text);

  // True while the file's name still leads to the open file: false once it
  // has been renamed, moved or deleted (and perhaps made anew) since it was opened.
  bool NameLeadsHere() const;

  // A line longer than this many bytes raises on reading instead of growing
  // without bound; 0 (the default) sets no limit.
  void SetLineLimit(std::size_t limit) noexcept { lineLimit_ = limit; }
  // Scans the open file from its first byte to its end and raises for the
  // first line over the limit, leaving the read position where it was, so a
  // caller can refuse a file before acting on any of its lines.
  void CheckLineLengths();

  // Raising operations.
  std::string ReadLn();
  bool Eof();
  void WriteLn(std::string_view text);

private:
  enum class Mode { Closed, Reading, Writing };
  static void Check(int code);
  [[noreturn]] void LineTooLong(int64_t number) const;
  // Makes at least one more byte available; false at the physical end.
  bool Fill(int& code);
  int PeekByte(int& code);

  std::string name_;
  int fd_ = -1;
  Mode mode_ = Mode::Closed;
  std::vector<char> buffer_;
  std::size_t begin_ = 0, end_ = 0;
  std::size_t lineLimit_ = 0;
  // Lines returned by ReadLn since the file was opened.
  int64_t linesRead_ = 0;
};

} // namespace platform
