/*
 * Keeps a Secret's bytes in anonymous mmap pages, grown by whole pages; every path that gives
 * pages back (Grow, move-assignment, destruction) goes through UnmapPages, which wipes the full
 * capacity first.
 */
#include "platform/Secret.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>

namespace platform {

namespace {

std::size_t PageSize() {
  // Read once; the page size does not change while the process runs.
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

// Whole pages, so that the flags below cover the secret and nothing else.
char* MapPages(std::size_t size) {
  void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) throw std::bad_alloc();
  // Not in a core file; not copied into a child made by fork.
  ::madvise(memory, size, MADV_DONTDUMP);
  ::madvise(memory, size, MADV_DONTFORK);
  // Not written to swap, where the limit on locked memory allows it.
  ::mlock(memory, size);
  return static_cast<char*>(memory);
}

void UnmapPages(char* memory, std::size_t size) noexcept {
  Wipe(memory, size);
  ::munlock(memory, size);
  ::munmap(memory, size);
}

} // namespace

void Wipe(void* bytes, std::size_t count) noexcept {
  if (bytes && count > 0) ::explicit_bzero(bytes, count);
}

Secret::~Secret() {
  Release();
}

Secret::Secret(Secret&& other) noexcept
    : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
  // The source is left empty, so its destructor unmaps nothing.
  other.data_ = nullptr;
  other.size_ = 0;
  other.capacity_ = 0;
}

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this == &other) return *this;
  Release();
  data_ = std::exchange(other.data_, nullptr);
  size_ = std::exchange(other.size_, 0);
  capacity_ = std::exchange(other.capacity_, 0);
  return *this;
}

void Secret::Release() noexcept {
  if (data_) UnmapPages(data_, capacity_);
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

void Secret::Grow(std::size_t least) {
  if (least <= capacity_) return;
  const std::size_t page = PageSize();
  // Doubling keeps appends cheap, and the result is rounded up to whole pages: with 4096-byte
  // pages, capacity 0 and least 10 give 4096, and capacity 4096 and least 5000 give 8192.
  const std::size_t wanted = std::max(least, capacity_ * 2);
  const std::size_t capacity = (wanted + page - 1) / page * page;
  char* memory = MapPages(capacity);
  // The new pages are filled before the old ones are wiped and unmapped, so when MapPages throws,
  // the old bytes are still intact.
  if (size_ > 0) std::memcpy(memory, data_, size_);
  if (data_) UnmapPages(data_, capacity_);
  data_ = memory;
  capacity_ = capacity;
}

void Secret::Append(std::string_view bytes) {
  if (bytes.empty()) return;
  Grow(size_ + bytes.size());
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

char* Secret::Reserve(std::size_t count) {
  Grow(size_ + count);
  return data_ + size_;
}

void Secret::Commit(std::size_t count) noexcept {
  // Clamped to capacity_, so a count larger than what Reserve granted cannot make size_ run past
  // the pages.
  size_ = std::min(capacity_, size_ + count);
}

void Secret::Shrink(std::size_t size) noexcept {
  if (size >= size_) return;
  Wipe(data_ + size, size_ - size);
  size_ = size;
}

void Secret::Clear() noexcept {
  Shrink(0);
}

} // namespace platform
