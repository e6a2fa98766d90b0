/*
 * Implements the byte streams: TStream's exact-count helpers and chunked copy, built only on the
 * virtual Read, Write, SetPosition and Size; TMemoryStream, a realloc-grown block whose size,
 * capacity and position move together through Reserve, Write and SetSize; and TFileStream, a
 * read-only descriptor read at a position of its own. Every read and write goes through the
 * position each stream keeps, so CopyFrom advances both the source and the target.
 */
#include "platform/Streams.h"

#include "platform/Exceptions.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// --- TStream ---------------------------------------------------------------

void TStream::ReadBuffer(void* buffer, int64_t count) {
  // A short read throws, including one that meets the end of the stream; a count of zero or less
  // never calls Read.
  if (count > 0 && Read(buffer, count) != count) throw EReadError("Stream read error");
}

void TStream::WriteBuffer(const void* buffer, int64_t count) {
  if (count > 0 && Write(buffer, count) != count) throw EWriteError("Stream write error");
}

// A negative count skips the loop and returns 0; a source shorter than count throws EReadError
// from ReadBuffer after the earlier chunks were already written.
int64_t TStream::CopyFrom(TStream& source, int64_t count) {
  if (count == 0) {
    source.SetPosition(0);
    count = source.Size();
  }
  constexpr int64_t chunk = 1 << 20;
  // The buffer is at most 1 MiB and at least one byte, so a small copy allocates only what it
  // needs; a 2.5 MiB copy runs three passes of 1, 1 and 0.5 MiB.
  std::vector<char> buffer(static_cast<std::size_t>(std::min(chunk, std::max<int64_t>(count, 1))));
  int64_t copied = 0;
  while (copied < count) {
    const int64_t n = std::min(static_cast<int64_t>(buffer.size()), count - copied);
    source.ReadBuffer(buffer.data(), n);
    WriteBuffer(buffer.data(), n);
    copied += n;
  }
  return copied;
}

// --- TMemoryStream ---------------------------------------------------------

TMemoryStream::~TMemoryStream() {
  std::free(data_);
}

// The members start from their defaults (null and zeros), so after the swap the moved-from stream
// is empty.
TMemoryStream::TMemoryStream(TMemoryStream&& other) noexcept {
  Swap(other);
}

TMemoryStream& TMemoryStream::operator=(TMemoryStream&& other) noexcept {
  if (this != &other) {
    // The old block is freed before the swap, so other ends empty rather than holding this
    // stream's former memory.
    Clear();
    Swap(other);
  }
  return *this;
}

namespace {

// A large block is asked to be backed by huge pages: filling 350 MB of fresh
// memory otherwise costs 90,000 page faults, more than encoding the bytes.
constexpr std::size_t HugePageBlock = 4 << 20;

void AdviseHugePages(void* data, std::size_t size) {
  if (size < HugePageBlock) return;
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  // Rounds the start up to a page boundary, as madvise needs: with 4096-byte pages an address of
  // 0x1010 starts the advice at 0x2000.
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
  const uintptr_t end = reinterpret_cast<uintptr_t>(data) + size;
  if (end <= begin) return;
  // Only advice: without huge pages the memory works all the same.
  ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

} // namespace

void TMemoryStream::Reserve(int64_t capacity) {
  if (capacity <= capacity_) return;
  // Grow geometrically so that appending stays linear.
  const int64_t grown = std::max(capacity, capacity_ + capacity_ / 2);
  void* data = std::realloc(data_, static_cast<std::size_t>(grown));
  // When realloc fails the old block stays in place, so the stream keeps its contents and
  // capacity.
  if (!data) throw std::bad_alloc();
  AdviseHugePages(data, static_cast<std::size_t>(grown));
  data_ = static_cast<uint8_t*>(data);
  capacity_ = grown;
}

void TMemoryStream::SetSize(int64_t size) {
  if (size < 0) size = 0;
  Reserve(size);
  size_ = size;
  position_ = std::min(position_, size_);
}

void TMemoryStream::SetPosition(int64_t position) {
  position_ = std::max<int64_t>(position, 0);
}

int64_t TMemoryStream::Read(void* buffer, int64_t count) {
  // SetPosition may leave the position past the size; reading there returns 0, as at the end.
  if (count <= 0 || position_ >= size_) return 0;
  const int64_t n = std::min(count, size_ - position_);
  std::memcpy(buffer, data_ + position_, static_cast<std::size_t>(n));
  position_ += n;
  return n;
}

int64_t TMemoryStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  const int64_t end = position_ + count;
  if (end > capacity_) Reserve(end);
  std::memcpy(data_ + position_, buffer, static_cast<std::size_t>(count));
  position_ = end;
  size_ = std::max(size_, end);
  return count;
}

void TMemoryStream::Append(const void* buffer, int64_t count) {
  position_ = size_;
  Write(buffer, count);
}

void TMemoryStream::Clear() noexcept {
  std::free(data_);
  data_ = nullptr;
  size_ = capacity_ = position_ = 0;
}

void TMemoryStream::Swap(TMemoryStream& other) noexcept {
  std::swap(data_, other.data_);
  std::swap(size_, other.size_);
  std::swap(capacity_, other.capacity_);
  std::swap(position_, other.position_);
}

// --- TFileStream -----------------------------------------------------------

TFileStream::TFileStream(const std::string& fileName) : fileName_(fileName) {
  // O_NONBLOCK keeps a FIFO from blocking the open; only regular files are accepted.
  // A NUL byte would cut the name short and open another file.
  if (fileName.find('\0') == std::string::npos)
    fd_ = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  struct stat info {};
  // The descriptor is kept only for a regular file; a failed fstat counts as not regular.
  if (fd_ >= 0 && (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode))) {
    ::close(fd_);
    fd_ = -1;
  }
  // A name holding a NUL byte is never opened and fails here with the same error as a missing
  // file.
  if (fd_ < 0) throw EFOpenError("Cannot open file " + fileName);
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
}

TFileStream::~TFileStream() {
  if (fd_ >= 0) ::close(fd_);
}

int64_t TFileStream::Read(void* buffer, int64_t count) {
  int64_t done = 0;
  auto* out = static_cast<char*>(buffer);
  while (done < count) {
    // pread reads at the stream's own position, leaving the descriptor's offset unused; the loop
    // gathers short reads until count bytes or the end.
    const ssize_t n = ::pread(fd_, out + done, static_cast<std::size_t>(count - done), position_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw EReadError("Cannot read file " + fileName_ + ": " + std::strerror(errno));
    // At the end fewer bytes than asked are returned, which ReadBuffer turns into EReadError.
    if (n == 0) break;
    done += n;
    position_ += n;
  }
  return done;
}

int64_t TFileStream::Write(const void*, int64_t) {
  throw EWriteError("Cannot write file " + fileName_ + ": opened for reading only");
}

void TFileStream::SetPosition(int64_t position) {
  position_ = std::max<int64_t>(position, 0);
}

int64_t TFileStream::Size() const {
  struct stat info {};
  if (::fstat(fd_, &info) != 0) return 0;
  return static_cast<int64_t>(info.st_size);
}
