// A secret (a password, a token) held in memory of its own: pages that are
// left out of core dumps (MADV_DONTDUMP) and, where the system allows it,
// kept out of swap (mlock). The bytes are wiped before the memory is given
// back, on Clear and on destruction, and whenever the buffer has to grow.
//
// A Secret is never copied by accident: it can only be moved, or copied on
// purpose with Copy. Its bytes are reached as a view; whoever takes them
// into memory of another kind must wipe that copy as soon as it is done.
#pragma once

#include <cstddef>
#include <string_view>

namespace platform {

class Secret {
public:
  Secret() = default;
  explicit Secret(std::string_view bytes) { Append(bytes); }
  ~Secret();
  Secret(Secret&& other) noexcept;
  Secret& operator=(Secret&& other) noexcept;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;

  Secret Copy() const { return Secret(View()); }

  void Append(std::string_view bytes);
  void Append(char c) { Append(std::string_view(&c, 1)); }
  // Room for count more bytes at the end, to be filled in place (by a read,
  // say) and then counted with Commit.
  char* Reserve(std::size_t count);
  void Commit(std::size_t count) noexcept;
  // Drops bytes from the end, wiping them.
  void Shrink(std::size_t size) noexcept;
  // Wipes the bytes; the memory stays for reuse.
  void Clear() noexcept;

  std::string_view View() const noexcept { return {data_, size_}; }
  std::size_t Size() const noexcept { return size_; }
  bool Empty() const noexcept { return size_ == 0; }

  // Where the bytes live, for tests that look at the pages' flags.
  const void* Memory() const noexcept { return data_; }

private:
  void Release() noexcept;
  void Grow(std::size_t least);

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Overwrites bytes in a way that the compiler cannot leave out.
void Wipe(void* bytes, std::size_t count) noexcept;

} // namespace platform
