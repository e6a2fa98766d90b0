// Fuzz target: the receive path. A TKVSMTP connects to a loopback peer that
// sends the input in pieces, one piece per receive pass of the component,
// and then ends the connection. The component reads a greeting (ReadLn and
// ReadFullReply) and then one reply per command (Transaction and
// ReadFullReply) until the connection is lost. Every reply line, every reply
// code and the bytes left unread must be what a plain split of the byte
// stream at LF gives; nothing may be lost, doubled or waited for in vain.
//
// Input: pieces, each a length byte and that many bytes (0: all the rest;
// 255: the next byte 16000 times, an LF taken as CR, so that long lines and
// more than 64 KiB of stream come within reach). Every piece fits one
// receive pass.
#include "platform/Exceptions.h"
#include "smtp/KVsmtp.h"
#include "tests/fuzz/FuzzCheck.h"
#include "tests/support/Loopback.h"

#include <QCoreApplication>
#include <QTimer>
#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <new>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// What one read step gave: its kind, the reply code and the line.
struct Step {
  char kind; // G greeting, T reply, F full reply, R range error, L connection lost
  int code;
  std::string line;
  bool operator==(const Step&) const = default;
};

std::string Show(const std::vector<Step>& steps) {
  std::string text;
  for (const auto& s : steps)
    text += std::string(1, s.kind) + " " + std::to_string(s.code) + " [" + s.line + "]\n";
  return text;
}

bool Continues(const std::string& line) {
  return line[0] == ' ' || (line.size() >= 4 && line[3] == '-');
}

// The leading number of a line: -1 stands for one above 32767.
int ReferenceCode(const std::string& line) {
  uint64_t value = 0;
  std::size_t digits = 0;
  while (digits < line.size() && digits < 10 && line[digits] >= '0' && line[digits] <= '9')
    value = value * 10 + static_cast<uint64_t>(line[digits++] - '0');
  if (value > INT32_MAX) return 0;
  return value > 32767 ? -1 : static_cast<int>(value);
}

// The steps the stream must give, and the bytes left after its last LF.
std::vector<Step> Reference(const std::string& stream, std::string& rest) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  for (std::size_t lf; (lf = stream.find('\n', at)) != std::string::npos; at = lf + 1)
    lines.push_back(stream.substr(at, lf + 1 - at));
  rest = stream.substr(at);

  std::vector<Step> steps;
  std::size_t next = 0;
  const auto full = [&](std::string line, char kind) {
    while (Continues(line)) {
      if (next == lines.size()) return false;
      line = lines[next++];
    }
    steps.push_back({kind, 0, line});
    return true;
  };
  if (next < lines.size() && full(lines[next++], 'G')) {
    while (next < lines.size()) {
      const std::string& line = lines[next++];
      const int code = ReferenceCode(line);
      if (code < 0) {
        steps.push_back({'R', 0, line});
        continue;
      }
      steps.push_back({'T', code, line});
      if (!full(line, 'F')) break;
    }
  }
  steps.push_back({'L', 0, ""});
  return steps;
}

class Peer {
public:
  Peer() {
    const LoopbackListener listener = ListenOnLoopback(4);
    listener_ = listener.fd;
    port_ = listener.port;
  }

  int Port() const { return port_; }
  int Accept() const { return ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC); }

private:
  int listener_ = -1;
  int port_ = 0;
};

// Sends the pieces one at a time, each after the component's last receive
// pass. Once the last piece has been received, the connection is ended as
// soon as the component holds no complete line: a command can then no longer
// be answered, whether its send or its read notices the end first.
class Feeder {
public:
  Feeder(int fd, std::vector<std::string> pieces, const TKVSMTP& smtp)
      : fd_(fd), pieces_(std::move(pieces)), smtp_(smtp) {
    end_.setInterval(0);
    QObject::connect(&end_, &QTimer::timeout, [this] { EndWhenNoLine(); });
  }
  ~Feeder() { ::close(fd_); }

  // Called at the start and after every receive pass.
  void Next() {
    if (next_ < pieces_.size()) {
      const std::string& piece = pieces_[next_++];
      FuzzCheck(::send(fd_, piece.data(), piece.size(), MSG_NOSIGNAL) ==
                    static_cast<ssize_t>(piece.size()),
                "the peer sends a piece");
      return;
    }
    if (!ended_ && !end_.isActive()) end_.start();
  }

private:
  void EndWhenNoLine() {
    if (smtp_.ReceiveBuffer().find('\n') != std::string_view::npos) return;
    end_.stop();
    ended_ = true;
    // What the component sent is read first, so that the end is a FIN, not a reset.
    char sink[4096];
    while (::recv(fd_, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
    ::shutdown(fd_, SHUT_WR);
  }

  int fd_;
  std::vector<std::string> pieces_;
  const TKVSMTP& smtp_;
  std::size_t next_ = 0;
  bool ended_ = false;
  QTimer end_;
};

std::vector<std::string> Pieces(const uint8_t* data, size_t size) {
  std::vector<std::string> pieces;
  std::size_t at = 0;
  while (at < size) {
    std::size_t n = data[at++];
    if (n == 255 && at < size) {
      // Long lines, not thousands of short ones: each line costs a command.
      const char byte = static_cast<char>(data[at++]);
      pieces.emplace_back(16000, byte == '\n' ? '\r' : byte);
      continue;
    }
    if (n == 0 || n > size - at) n = size - at;
    if (n > 0) pieces.emplace_back(reinterpret_cast<const char*>(data + at), n);
    at += n;
  }
  return pieces;
}

// The application object lives in static storage and is never destroyed: at
// exit Qt's own statics may be gone before it.
void EnsureApplication() {
  static int argc = 1;
  static char name[] = "receive_path_fuzz";
  static char* argv[] = {name, nullptr};
  alignas(QCoreApplication) static unsigned char storage[sizeof(QCoreApplication)];
  if (!QCoreApplication::instance()) new (storage) QCoreApplication(argc, argv);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  EnsureApplication();
  static const Peer peer;
  const auto pieces = Pieces(data, size);
  std::string stream;
  for (const auto& piece : pieces)
    stream += piece;
  std::string rest;
  const std::vector<Step> expected = Reference(stream, rest);

  TKVSMTP smtp(nullptr);
  smtp.Host = "127.0.0.1";
  smtp.Port = peer.Port();
  smtp.TLinkcore::Connect();
  Feeder feeder(peer.Accept(), pieces, smtp);
  smtp.OnDataReceived = [&feeder](TObject*) { feeder.Next(); };
  feeder.Next();

  std::vector<Step> steps;
  try {
    std::string line = smtp.ReadLn();
    smtp.ReadFullReply(line);
    steps.push_back({'G', 0, line});
    for (;;) {
      try {
        line = smtp.Transaction("NOOP");
      } catch (const ERangeError&) {
        steps.push_back({'R', smtp.ReplyCode(), smtp.LastReply()});
        continue;
      }
      steps.push_back({'T', smtp.ReplyCode(), line});
      smtp.ReadFullReply(line);
      steps.push_back({'F', 0, line});
    }
  } catch (const EAbortError& error) {
    FuzzCheck(error.Message() == "Connection lost", "only the lost connection ends the reading",
              error.Message());
    steps.push_back({'L', 0, ""});
  }
  FuzzCheck(steps == expected, "the replies are the stream's lines",
            "got:\n" + Show(steps) + "expected:\n" + Show(expected));
  FuzzCheck(smtp.ReceiveBuffer() == rest, "the bytes after the last line stay unread");
  smtp.OnDataReceived = nullptr;
  return 0;
}
