// Measures the transport against plain blocking sockets in the same run and
// prints each figure with its ratio and target:
//  - Transaction round trips against a loopback echo server, at most 3 times
//    a blocking send/recv round trip;
//  - SendStream of 64 MiB and 256 MiB to a loopback reader (median of nine
//    runs each): time grows linearly (256 MiB within 4.4 times 64 MiB) and
//    takes at most twice as long as a blocking send loop;
//  - a ReadLn waiting 5 s on a silent server, ended by Cancel from a timer,
//    uses at most 2% of one core.
// Exits with 1 when a figure misses its target.
#include "bench/BenchSupport.h"
#include "platform/EventLoop.h"
#include "tests/support/Loopback.h"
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

using namespace bench;

constexpr int kStreamRuns = 9;

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// A loopback server on its own thread that serves one connection at a time
// with the given routine, until destroyed.
class LoopbackServer {
public:
  explicit LoopbackServer(std::function<void(int)> serve) : serve_(std::move(serve)) {
    const LoopbackListener listener = ListenOnLoopback(4);
    listener_ = listener.fd;
    port_ = listener.port;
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
  int Dial() const { return DialLoopback(port_); }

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

  std::printf("round trips (%d each): blocking send/recv %.1f us, Transaction %.1f us\n", trips,
              plain * 1e6, transport * 1e6);
  PrintRow({"Transaction round trip", Fixed(transport * 1e6, 1, "us"),
            Fixed(plain * 1e6, 1, "us (blocking send/recv)"), transport / plain, "<= 3 x",
            transport / plain <= 3});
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
  double transportSmall = 0;
  double plainSmall = 0;
  for (const int mib : {64, 256}) {
    const std::size_t size = static_cast<std::size_t>(mib) << 20;
    TMemoryStream stream;
    stream.SetSize(static_cast<int64_t>(size));
    for (std::size_t i = 0; i < size; i += 4096)
      stream.Memory()[i] = static_cast<uint8_t>(i >> 12);
    const std::string plainData(reinterpret_cast<const char*>(stream.Memory()), size);
    // On a small shared virtual machine loopback runs differ widely: take the median.
    std::vector<double> plainTimes;
    std::vector<double> transportTimes;
    for (int run = 0; run < kStreamRuns; ++run) {
      plainTimes.push_back(StreamPlain(server, plainData));
      transportTimes.push_back(StreamTransport(server, stream));
    }
    const double plain = Median(plainTimes);
    const double transport = Median(transportTimes);
    std::printf("%d MiB to a loopback reader: blocking send loop %.3f s (%.0f MiB/s), SendStream "
                "%.3f s (%.0f MiB/s)\n",
                mib, plain, mib / plain, transport, mib / transport);
    PrintRow({"SendStream of " + std::to_string(mib) + " MiB", Fixed(transport, 3, "s"),
              Fixed(plain, 3, "s (blocking send loop)"), transport / plain, "<= 2 x",
              transport / plain <= 2});
    if (mib == 64) {
      transportSmall = transport;
      plainSmall = plain;
      continue;
    }
    const double growth = transport / transportSmall;
    PrintRow({"SendStream time 256 MiB / 64 MiB", Fixed(growth, 2), Fixed(plain / plainSmall, 2),
              growth, "<= 4.4", growth <= 4.4});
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
  std::printf("ReadLn on a silent server: waited %.2f s, CPU %.3f s\n", wall, cpu);
  PrintRow({"CPU while ReadLn waits 5 s", Fixed(100 * cpu / wall, 2, "% of a core"),
            "one core (100 %)", cpu / wall, "<= 2 %", cpu / wall <= 0.02});
}

} // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  RoundTrips();
  Streams();
  IdleWait();
  return AllMet() ? 0 : 1;
}
