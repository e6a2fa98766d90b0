// The loopback-only network namespace the suite runs in: nothing sent to an
// address outside loopback can leave it, and a name that must not resolve
// fails at once. Outside the namespace these tests skip, saying why.
#include "tests/support/Isolation.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

struct Destination {
  std::string Address;
  int Family;
};

sockaddr_storage SocketAddress(const Destination& to, uint16_t port, socklen_t& length) {
  sockaddr_storage storage{};
  if (to.Family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    ::inet_pton(AF_INET, to.Address.c_str(), &in->sin_addr);
    length = sizeof *in;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    ::inet_pton(AF_INET6, to.Address.c_str(), &in6->sin6_addr);
    length = sizeof *in6;
  }
  return storage;
}

// The errno of one datagram sent to the destination; 0 when it went out.
int SendDatagram(const Destination& to) {
  const int fd = ::socket(to.Family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  socklen_t length = 0;
  const sockaddr_storage address = SocketAddress(to, 53, length);
  const char query[] = "x";
  const int result =
      ::sendto(fd, query, sizeof query, 0, reinterpret_cast<const sockaddr*>(&address), length) < 0
          ? errno
          : 0;
  ::close(fd);
  return result;
}

// The errno of a blocking TCP connect to the destination; 0 when it connected.
int ConnectStream(const Destination& to, uint16_t port) {
  const int fd = ::socket(to.Family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  socklen_t length = 0;
  const sockaddr_storage address = SocketAddress(to, port, length);
  const int result =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) < 0 ? errno : 0;
  ::close(fd);
  return result;
}

// The name servers the C library's resolver would ask.
std::vector<Destination> NameServers() {
  std::vector<Destination> servers;
  std::ifstream conf("/etc/resolv.conf");
  for (std::string line; std::getline(conf, line);) {
    std::istringstream words(line);
    std::string keyword, address;
    if (!(words >> keyword >> address) || keyword != "nameserver") continue;
    servers.push_back({address, address.find(':') == std::string::npos ? AF_INET : AF_INET6});
  }
  return servers;
}

TEST(LoopbackOnlyNamespace, NothingSentOutsideLoopbackLeavesTheMachine) {
  SKIP_UNLESS_LOOPBACK_ONLY("this check's packets to documentation addresses");
  std::vector<Destination> outside = {{"192.0.2.1", AF_INET},
                                      {"8.8.8.8", AF_INET},
                                      {"2001:db8::1", AF_INET6},
                                      {"::ffff:192.0.2.1", AF_INET6}};
  for (const auto& server : NameServers())
    if (server.Address.rfind("127.", 0) != 0 && server.Address != "::1") outside.push_back(server);
  for (const auto& to : outside) {
    SCOPED_TRACE(to.Address);
    // Refused before a packet exists: there is no route off the machine.
    EXPECT_EQ(SendDatagram(to), ENETUNREACH) << std::strerror(SendDatagram(to));
    EXPECT_EQ(ConnectStream(to, 25), ENETUNREACH);
  }
  // Loopback itself works.
  EXPECT_EQ(SendDatagram({"127.0.0.1", AF_INET}), 0);
  EXPECT_EQ(SendDatagram({"::1", AF_INET6}), 0);
}

TEST(LoopbackOnlyNamespace, ANameThatMustNotResolveFailsWithoutAnAnswer) {
  SKIP_UNLESS_LOOPBACK_ONLY("a DNS query for no-such-host.invalid");
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int result = ::getaddrinfo("no-such-host.invalid", "25", &hints, &found);
  if (found) ::freeaddrinfo(found);
  EXPECT_NE(result, 0);
  // "localhost" comes from /etc/hosts, without a query.
  ASSERT_EQ(::getaddrinfo("localhost", "25", &hints, &found), 0);
  ::freeaddrinfo(found);
}

} // namespace
