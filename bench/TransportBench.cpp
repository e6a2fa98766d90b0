// Measures the transport against plain blocking sockets in the same run and
// prints each figure with its ratio and limit:
//  - Transaction round trips against a loopback echo server, at most 3 times
//    a blocking send/recv round trip;
//  - SendStream of 64 MiB and 256 MiB to a loopback reader (best of five
//    runs each): time grows linearly (256 MiB within 4.4 times 64 MiB) and throughput is at least
//    half that of a blocking send loop;
//  - a ReadLn waiting 5 s on a silent server, ended by Cancel from a timer,
//    uses at most 2% of one core.
// Exits with 1 when a figure is past its limit.
#include "platform/EventLoop.h"
#include "transport/Lcore.h"

#include <QCoreApplication>
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

double CpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A loopback server on its own thread that serves one connection at a time
// with the given routine, until destroyed.
class LoopbackServer {
public:
  explicit LoopbackServer(std::function<void(int)> serve) : serve_(std::move(serve)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
    ::listen(listener_, 4);
    thread_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0 || stop_) {
          if (fd >= 0) ::close(fd);
          return;
        }
        serve_(fd);
        ::close(fd);
      }
    });
  }
  ~LoopbackServer() {
    stop_ = true;
    ::close(Dial());
    thread_.join();
    ::close(listener_);
  }
  uint16_t Port() const { return port_; }

  // A blocking client connection.
  int Dial() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
  }

private:
  std::function<void(int)> serve_;
  int listener_;
  uint16_t port_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Answers every line with one reply line.
void Echo(int fd) {
  char buffer[4096];
  static const char reply[] = "250 OK\r\n";
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    for (ssize_t i = 0; i < n; ++i)
      if (buffer[i] == '\n' && ::send(fd, reply, sizeof reply - 1, MSG_NOSIGNAL) < 0) return;
  }
}

// Reads a 16-byte decimal size, then that many bytes, then answers "done".
void Sink(int fd) {
  char header[16];
  if (::recv(fd, header, sizeof header, MSG_WAITALL) != sizeof header) return;
  long long left = std::stoll(std::string(header, sizeof header));
  std::string buffer(1 << 20, '\0');
  while (left > 0) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) return;
    left -= n;
  }
  ::send(fd, "done\n", 5, MSG_NOSIGNAL);
}

std::string SizeHeader(long long size) {
  char header[17];
  std::snprintf(header, sizeof header, "%016lld", size);
  return std::string(header, 16);
}

class Link : public TLinkcore {
public:
  Link() : TLinkcore(nullptr) {}
  ~Link() override { BeginDestroy(); }
};

void SendAllBlocking(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void ReadLineBlocking(int fd) {
  char c = 0;
  while (c != '\n')
    if (::recv(fd, &c, 1, 0) != 1) return;
}

bool failed = false;

void Report(const char* what, double value, double limit, bool atMost) {
  const bool ok = atMost ? value <= limit : value >= limit;
  if (!ok) failed = true;
  std::printf("  %-44s %8.3f  (limit %s %.3f)  %s\n", what, value, atMost ? "<=" : ">=", limit,
              ok ? "ok" : "OVER LIMIT");
}

void RoundTrips() {
  constexpr int trips = 20000;
  LoopbackServer server(Echo);

  const int fd = server.Dial();
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  auto start = Clock::now();
  for (int i = 0; i < trips; ++i) {
    SendAllBlocking(fd, "NOOP\r\n", 6);
    ReadLineBlocking(fd);
  }
  const double plain = Seconds(Clock::now() - start) / trips;
  ::close(fd);

  Link link;
  link.Host = "127.0.0.1";
  link.Port = server.Port();
  link.Connect();
  start = Clock::now();
  for (int i = 0; i < trips; ++i)
    link.Transaction("NOOP");
  const double transport = Seconds(Clock::now() - start) / trips;
  link.Disconnect();

  std::printf("Round trips (%d each)\n", trips);
  std::printf("  blocking send/recv: %.1f us, Transaction: %.1f us\n", plain * 1e6,
              transport * 1e6);
  Report("Transaction / blocking round trip", transport / plain, 3.0, true);
}

// Seconds to stream size bytes (until the reader has them all).
double StreamPlain(LoopbackServer& server, const std::string& data) {
  const int fd = server.Dial();
  const auto start = Clock::now();
  const std::string header = SizeHeader(static_cast<long long>(data.size()));
  SendAllBlocking(fd, header.data(), header.size());
  SendAllBlocking(fd, data.data(), data.size());
  ReadLineBlocking(fd);
  const double seconds = Seconds(Clock::now() - start);
  ::close(fd);
  return seconds;
}

double StreamTransport(LoopbackServer& server, TMemoryStream& data) {
  Link link;
  link.Host = "127.0.0.1";
  link.Port = server.Port();
  link.Connect();
  const auto start = Clock::now();
  link.Write(SizeHeader(data.Size()));
  link.SendStream(data);
  link.ReadLn();
  const double seconds = Seconds(Clock::now() - start);
  link.Disconnect();
  return seconds;
}

void Streams() {
  LoopbackServer server(Sink);
  std::printf("SendStream to a loopback reader\n");
  double transportSmall = 0;
  for (const int mib : {64, 256}) {
    const std::size_t size = static_cast<std::size_t>(mib) << 20;
    TMemoryStream stream;
    stream.SetSize(static_cast<int64_t>(size));
    for (std::size_t i = 0; i < size; i += 4096)
      stream.Memory()[i] = static_cast<uint8_t>(i >> 12);
    const std::string plainData(reinterpret_cast<const char*>(stream.Memory()), size);
    // Best of five: on a small virtual machine loopback runs differ widely,
    // and the first pays for warming up.
    double plain = 1e9;
    double transport = 1e9;
    for (int run = 0; run < 5; ++run) {
      plain = std::min(plain, StreamPlain(server, plainData));
      transport = std::min(transport, StreamTransport(server, stream));
    }
    std::printf(
        "  %3d MiB: blocking send loop %.3f s (%.0f MiB/s), SendStream %.3f s (%.0f MiB/s)\n", mib,
        plain, mib / plain, transport, mib / transport);
    const std::string what = std::to_string(mib) + " MiB throughput, SendStream / blocking";
    Report(what.c_str(), plain / transport, 0.5, false);
    if (mib == 64) {
      transportSmall = transport;
    } else {
      Report("time 256 MiB / time 64 MiB", transport / transportSmall, 4.4, true);
    }
  }
}

void IdleWait() {
  LoopbackServer server([](int fd) { Echo(fd); });
  Link link;
  link.Host = "127.0.0.1";
  link.Port = server.Port();
  link.Connect();
  TThreadTimer timer(nullptr);
  timer.SetInterval(5000);
  const double cpuStart = CpuSeconds();
  const auto start = Clock::now();
  timer.SetOnTimer([&](TObject*) {
    timer.SetEnabled(false);
    link.Cancel();
  });
  try {
    link.ReadLn();
  } catch (const EAbortError&) {
  }
  const double wall = Seconds(Clock::now() - start);
  const double cpu = CpuSeconds() - cpuStart;
  std::printf("Idle ReadLn on a silent server\n");
  std::printf("  waited %.2f s, CPU %.3f s\n", wall, cpu);
  Report("CPU share of one core, percent", 100 * cpu / wall, 2.0, true);
}

} // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  RoundTrips();
  Streams();
  IdleWait();
  return failed ? 1 : 0;
}
