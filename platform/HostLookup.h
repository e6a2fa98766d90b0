// Asynchronous host-name lookup: the answer arrives as a message to a
// NotificationSink on the GUI thread, with an error code in the parameter's
// high 16 bits (0 when the name has an IPv4 address). Only IPv4 counts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace platform {

class NotificationSink;

class HostLookup {
public:
  HostLookup();
  // Abandons a running lookup; its answer is never delivered.
  ~HostLookup();
  HostLookup(const HostLookup&) = delete;
  HostLookup& operator=(const HostLookup&) = delete;

  // Starts a lookup of the name (an earlier one is abandoned).
  void Start(const std::string& name, NotificationSink& sink, uint32_t message);
  void Abort();
  // The first IPv4 address of the last answer, in network byte order; 0 if none.
  uint32_t Address() const noexcept { return address_; }
  // Why the last answer gave no address: true when the name does not
  // exist, as against a lookup that could not be made; the system's text,
  // as it reads inside a sentence.
  bool NotFound() const noexcept { return notFound_; }
  const std::string& ErrorText() const noexcept { return errorText_; }

private:
  struct Pending;
  std::unique_ptr<Pending> pending_;
  uint32_t address_ = 0;
  bool notFound_ = false;
  std::string errorText_;
};

} // namespace platform
