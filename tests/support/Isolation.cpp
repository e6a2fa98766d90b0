/*
 * Walks the interface list from getifaddrs and returns the first reason a packet could leave: an
 * interface without the loopback flag, or a loopback interface holding a non-loopback IPv4 or IPv6
 * address.
 */
#include "tests/support/Isolation.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace {

bool IsLoopbackAddress(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
  }
  return true; // the link-layer entry every interface also has
}

std::string AddressText(const sockaddr* address) {
  // Families other than IPv4 and IPv6 print as "?".
  char text[INET6_ADDRSTRLEN] = "?";
  if (address->sa_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text,
                sizeof text);
  else if (address->sa_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text,
                sizeof text);
  return text;
}

} // namespace

std::string WhyPacketsCouldLeave() {
  ifaddrs* list = nullptr;
  // A failed listing counts as a reason, so callers skip rather than assume isolation.
  if (::getifaddrs(&list) != 0) return "the network interfaces cannot be listed";
  std::string why;
  // Stops at the first reason found; entries without an address are judged by their flags only.
  for (const ifaddrs* entry = list; entry && why.empty(); entry = entry->ifa_next) {
    const std::string name = entry->ifa_name ? entry->ifa_name : "?";
    if (!(entry->ifa_flags & IFF_LOOPBACK))
      why = "the network interface " + name + " is no loopback";
    else if (entry->ifa_addr && !IsLoopbackAddress(entry->ifa_addr))
      why = "the loopback interface " + name + " holds the address " + AddressText(entry->ifa_addr);
  }
  ::freeifaddrs(list);
  return why;
}
