// Byte streams: the common stream interface, a growable in-memory stream and
// a file opened for reading only.
#pragma once

#include "platform/Classes.h"

#include <cstdint>
#include <string>
#include <string_view>

class TStream : public TObject {
public:
  TStream() = default;
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;

  // Reads up to count bytes at the position; returns the number read (0 at the end).
  virtual int64_t Read(void* buffer, int64_t count) = 0;
  // Writes count bytes at the position; returns the number written.
  virtual int64_t Write(const void* buffer, int64_t count) = 0;
  virtual int64_t Position() const = 0;
  virtual void SetPosition(int64_t position) = 0;
  virtual int64_t Size() const = 0;

  // Reads or writes exactly count bytes or raises EReadError / EWriteError.
  void ReadBuffer(void* buffer, int64_t count);
  void WriteBuffer(const void* buffer, int64_t count);
  void WriteText(std::string_view text) {
    WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
  }
  // Copies count bytes from the source's position; a count of 0 copies the
  // whole source from its start. Returns the number of bytes copied.
  int64_t CopyFrom(TStream& source, int64_t count);
};

// A growable block of memory with a position. Growth goes through realloc, so
// large buffers grow without copying where the allocator can remap them.
class TMemoryStream final : public TStream {
public:
  TMemoryStream() = default;
  ~TMemoryStream() override;
  TMemoryStream(TMemoryStream&& other) noexcept;
  TMemoryStream& operator=(TMemoryStream&& other) noexcept;

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Position() const override { return position_; }
  void SetPosition(int64_t position) override;
  int64_t Size() const override { return size_; }

  // Sets the size, keeping the first bytes. Growing within the capacity keeps
  // what the reserved area already holds; the position is kept but not past the end.
  void SetSize(int64_t size);
  // Ensures room for capacity bytes without changing the size.
  void Reserve(int64_t capacity);
  int64_t Capacity() const noexcept { return capacity_; }
  // Size 0, position 0, memory released.
  void Clear() noexcept;
  // Exchanges the contents and positions of two streams.
  void Swap(TMemoryStream& other) noexcept;

  uint8_t* Memory() noexcept { return data_; }
  const uint8_t* Memory() const noexcept { return data_; }
  std::string_view View() const noexcept {
    return {reinterpret_cast<const char*>(data_), static_cast<std::size_t>(size_)};
  }
  // Appends at the end and leaves the position there.
  void Append(const void* buffer, int64_t count);
  void Append(std::string_view text) { Append(text.data(), static_cast<int64_t>(text.size())); }

private:
  uint8_t* data_ = nullptr;
  int64_t size_ = 0;
  int64_t capacity_ = 0;
  int64_t position_ = 0;
};

// A file opened for reading only. Only regular files open: a folder, a FIFO or
// a device fails like a missing file, with "Cannot open file %s".
class TFileStream final : public TStream {
public:
  explicit TFileStream(const std::string& fileName);
  ~TFileStream() override;

  int64_t Read(void* buffer, int64_t count) override;
  // The file is read-only: writing raises EWriteError.
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Position() const override { return position_; }
  void SetPosition(int64_t position) override;
  int64_t Size() const override;

  const std::string& FileName() const noexcept { return fileName_; }

private:
  std::string fileName_;
  int fd_ = -1;
  int64_t position_ = 0;
};
