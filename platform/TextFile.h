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
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

constexpr int FileNotOpen = 103;

// The file layer's text for a result code: the system's text for its error
// numbers, "I/O error %d" for 103 and for codes it does not know.
std::string IoErrorText(int code);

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
  // Opens an existing file for reading. An open file is closed first.
  int TryReset();
  int TryClose();
  int TryWriteLn(std::string_view text);

  // Raising operations.
  std::string ReadLn();
  bool Eof();
  void WriteLn(std::string_view text);

private:
  enum class Mode { Closed, Reading, Writing };
  static void Check(int code);
  // Makes at least one more byte available; false at the physical end.
  bool Fill(int& code);
  int PeekByte(int& code);

  std::string name_;
  int fd_ = -1;
  Mode mode_ = Mode::Closed;
  std::vector<char> buffer_;
  std::size_t begin_ = 0, end_ = 0;
};

} // namespace platform
