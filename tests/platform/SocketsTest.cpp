// The notification rules of the platform's sockets, against a plain loopback
// peer: one read notification until its Recv, the rest of what waits for the
// next one, and the close after the last data.
#include "platform/Sockets.h"

#include "platform/EventLoop.h"
#include "platform/Notifications.h"
#include "tests/support/Loopback.h"

#include <arpa/inet.h>
#include <chrono>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using ::testing::ElementsAre;

namespace {

bool PumpUntil(const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    platform::WaitTurn();
  }
  return true;
}

std::string Received(platform::TcpSocket& socket, std::size_t count) {
  std::string bytes(count, '\0');
  const long n = socket.Recv(bytes.data(), count);
  bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return bytes;
}

TEST(TcpSocket, ReadNotificationsFollowTheRecvsAndTheCloseComesLast) {
  const auto [listener, port] = ListenOnLoopback(1);

  std::vector<uint32_t> kinds;
  platform::NotificationSink sink([&](uint32_t, uint32_t param) { kinds.push_back(param); });
  auto socket = platform::TcpSocket::Create();
  ASSERT_TRUE(socket);
  socket->Select(&sink, 1, platform::FdAllEvents);
  socket->Connect(htonl(INADDR_LOOPBACK), port);
  const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(PumpUntil([&] { return kinds.size() == 1; }));

  ASSERT_EQ(::send(peer, "hello world", 11, 0), 11);
  ASSERT_TRUE(PumpUntil([&] { return kinds.size() == 2; }));
  // The data waits for its Recv: no further notification meanwhile.
  PumpUntil([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(kinds.size(), 2u);
  EXPECT_EQ(Received(*socket, 5), "hello");
  // What the smaller Recv left waits for the next one, announced again.
  ASSERT_TRUE(PumpUntil([&] { return kinds.size() == 3; }));
  EXPECT_EQ(Received(*socket, 64), " world");

  ::close(peer);
  ASSERT_TRUE(PumpUntil([&] { return kinds.size() == 4; }));
  EXPECT_EQ(Received(*socket, 64), "");
  EXPECT_THAT(kinds, ElementsAre(platform::FdConnect, platform::FdRead, platform::FdRead,
                                 platform::FdClose));
  ::close(listener);
}

} // namespace
