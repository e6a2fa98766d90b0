/*
 * Lowers the calling thread's effective file-access capabilities for the object's life through raw
 * capget and capset. When it cannot, it records why in failure_. The destructor restores the saved
 * sets only when they were changed.
 */
#include "tests/support/FileRights.h"

#include <cerrno>
#include <cstring>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The kernel's own interface: it changes only the calling thread, which is
// what is wanted here (the C library's wrappers may not).
bool Get(__user_cap_data_struct (&data)[2]) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capget, &header, data) == 0;
}

bool Set(const __user_cap_data_struct (&data)[2]) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capset, &header, data) == 0;
}

} // namespace

WithoutRightsOverFiles::WithoutRightsOverFiles() {
  __user_cap_data_struct data[2] = {};
  if (!Get(data)) {
    failure_ = std::string("the thread's capabilities cannot be read: ") + std::strerror(errno);
    return;
  }
  // saved_ keeps effective, permitted and inheritable for each of the two 32-bit words, in that
  // order.
  for (int i = 0; i < 2; ++i) {
    saved_[3 * i] = data[i].effective;
    saved_[3 * i + 1] = data[i].permitted;
    saved_[3 * i + 2] = data[i].inheritable;
  }
  // Both bits are below 32, so they live in word 0.
  constexpr unsigned bypass = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
  if ((data[0].effective & bypass) == 0) return; // an ordinary user already
  // Only the effective set is lowered; permitted keeps both bits, which lets the destructor raise
  // them again.
  data[0].effective &= ~bypass;
  if (!Set(data)) {
    failure_ = std::string("the thread's capabilities cannot be lowered: ") + std::strerror(errno);
    return;
  }
  changed_ = true;
}

WithoutRightsOverFiles::~WithoutRightsOverFiles() {
  if (!changed_) return;
  __user_cap_data_struct data[2] = {};
  for (int i = 0; i < 2; ++i) {
    data[i].effective = saved_[3 * i];
    data[i].permitted = saved_[3 * i + 1];
    data[i].inheritable = saved_[3 * i + 2];
  }
  Set(data);
}
