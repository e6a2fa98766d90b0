// Fuzz target: the receive path, from the socket to the verdict on a mail.
//
// 1. Lines. A TKVSMTP connects to a loopback peer that sends the input in
//    pieces, one piece per receive pass of the component, and then ends the
//    connection. The component reads a greeting (ReadLn
//    and ReadFullReply) and then one reply per command (Transaction and
//    ReadFullReply) until the connection ends. Every reply line, every reply
//    code, the line limit and the bytes left unread must be what a plain
//    split of the byte stream at LF gives; nothing may be lost, doubled or
//    waited for in vain.
// 2. A new connection after it reads its own greeting, whatever the old one
//    left unread: a partial line, lines, pending notifications.
// 3. A mail. A peer that answers every command line with the next piece
//    (the greeting first) takes one SendPost. The mail may be reported sent
//    only when the piece the peer sent in answer to the end-of-data line
//    begins with a 2xx line.
//
// Input: pieces, each a length byte and that many bytes (0: all the rest;
// 255: the next byte 16000 times, an LF taken as CR, so that long lines and
// more than 64 KiB of stream come within reach). Every piece fits one
// receive pass.
#include "platform/EventLoop.h"
#include "platform/Exceptions.h"
#include "smtp/KVsmtp.h"
#include "tests/fuzz/FuzzCheck.h"
#include "tests/support/Loopback.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t LineLimit = TLinkcore::LineLimit;

// What one read step gave: its kind, the reply code and the line.
struct Step {
  char kind; // G greeting, T reply, F full reply, R range error, L connection lost, X line too long
  int code;
  std::string line;
  bool operator==(const Step&) const = default;
};

std::string Show(const std::vector<Step>& steps) {
  std::string text;
  for (const auto& s : steps)
    text += std::string(1, s.kind) + " " + std::to_string(s.code) + " [" +
            (s.line.size() > 80 ? s.line.substr(0, 80) + "..." : s.line) + "]\n";
  return text;
}

bool Digit(char c) {
  return c >= '0' && c <= '9';
}

// RFC 5321's multi-line form: three digits and "-".
bool Continues(const std::string& line) {
  return line.size() >= 4 && Digit(line[0]) && Digit(line[1]) && Digit(line[2]) && line[3] == '-';
}

// The leading number of a line: -1 stands for one above 32767.
int ReferenceCode(const std::string& line) {
  uint64_t value = 0;
  std::size_t digits = 0;
  while (digits < line.size() && digits < 10 && Digit(line[digits]))
    value = value * 10 + static_cast<uint64_t>(line[digits++] - '0');
  if (value > INT32_MAX) return 0;
  return value > 32767 ? -1 : static_cast<int>(value);
}

// The steps the stream must give, and the bytes left after its last LF
// (none when the stream ends with a line over the limit).
std::vector<Step> Reference(const std::string& stream, std::string& rest) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  for (std::size_t lf; (lf = stream.find('\n', at)) != std::string::npos; at = lf + 1)
    lines.push_back(stream.substr(at, lf + 1 - at));
  rest = stream.substr(at);

  std::vector<Step> steps;
  std::size_t next = 0;
  bool tooLong = false;
  // The next line, or none when the stream ends there or with a line over the limit.
  const auto take = [&]() -> std::optional<std::string> {
    if (next == lines.size()) return std::nullopt;
    if (lines[next].size() > LineLimit) {
      tooLong = true;
      return std::nullopt;
    }
    return lines[next++];
  };
  const auto full = [&](std::string line, char kind) {
    while (Continues(line)) {
      const auto more = take();
      if (!more) return false;
      line = *more;
    }
    steps.push_back({kind, 0, line});
    return true;
  };
  if (auto greeting = take(); greeting && full(*greeting, 'G')) {
    while (auto line = take()) {
      const int code = ReferenceCode(*line);
      if (code < 0) {
        steps.push_back({'R', 0, *line});
        continue;
      }
      steps.push_back({'T', code, *line});
      if (!full(*line, 'F')) break;
    }
  }
  if (!tooLong && next == lines.size() && rest.size() >= LineLimit) tooLong = true;
  if (tooLong) rest.clear();
  steps.push_back({tooLong ? 'X' : 'L', 0, ""});
  return steps;
}

// Each piece goes out at once: with Nagle's algorithm a small piece after a
// large one would wait for the delayed acknowledgement, some 40 ms.
int WithoutDelay(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

class Listener {
public:
  Listener() {
    const LoopbackListener listener = ListenOnLoopback(4);
    fd_ = listener.fd;
    port_ = listener.port;
  }

  int Port() const { return port_; }
  int Fd() const { return fd_; }
  int Accept() const { return WithoutDelay(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)); }

private:
  int fd_ = -1;
  int port_ = 0;
};

void SendAll(int fd, const std::string& bytes) {
  FuzzCheck(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(bytes.size()),
            "the peer sends a piece");
}

// Ends the connection at fd, as a FIN: what the component sent is read first.
void EndGracefully(int fd) {
  char sink[4096];
  while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
  ::shutdown(fd, SHUT_WR);
}

// Calls a check at every turn of the event loop in which the component waits.
class EveryTurn {
public:
  explicit EveryTurn(std::function<void()> check) {
    timer_.setInterval(0);
    QObject::connect(&timer_, &QTimer::timeout, std::move(check));
    timer_.start();
  }
  void Stop() { timer_.stop(); }

private:
  QTimer timer_;
};

// Part 1's peer: sends the pieces one at a time, each after the component's
// last receive pass. Once the last piece has been received, the connection
// is ended as soon as the component holds no complete line: a command can
// then no longer be answered, whether its send or its read notices the end
// first.
class Feeder {
public:
  Feeder(int fd, const std::vector<std::string>& pieces, TKVSMTP& smtp)
      : fd_(fd), pieces_(pieces), smtp_(smtp) {
    smtp_.OnDataReceived = [this](TObject*) { Next(); };
    Next();
  }
  ~Feeder() {
    smtp_.OnDataReceived = nullptr;
    ::close(fd_);
  }

private:
  void Next() {
    if (next_ < pieces_.size()) {
      SendAll(fd_, pieces_[next_++]);
      return;
    }
    if (!end_) end_ = std::make_unique<EveryTurn>([this] { EndWhenNoLine(); });
  }

  void EndWhenNoLine() {
    if (ended_ || smtp_.ReceiveBuffer().find('\n') != std::string_view::npos) return;
    ended_ = true;
    end_->Stop();
    EndGracefully(fd_);
  }

  int fd_;
  const std::vector<std::string>& pieces_;
  TKVSMTP& smtp_;
  std::size_t next_ = 0;
  bool ended_ = false;
  std::unique_ptr<EveryTurn> end_;
};

// Part 3's peer: a server that greets with the first piece and answers each
// command line, and the end of the message text, with the next one. With no
// piece left, or when the component has waited a few turns for more than it
// was sent, it ends the connection.
class AnsweringPeer {
public:
  // Takes the next connection of the listener, once it comes.
  AnsweringPeer(int listener, const std::vector<std::string>& pieces)
      : pieces_(pieces), accept_(listener, QSocketNotifier::Read) {
    QObject::connect(&accept_, &QSocketNotifier::activated, [this, listener] {
      accept_.setEnabled(false);
      Start(WithoutDelay(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)));
    });
  }
  ~AnsweringPeer() {
    if (fd_ >= 0) ::close(fd_);
  }

  // The piece sent in answer to the end-of-data line, if one was.
  const std::optional<std::string>& EndOfDataAnswer() const { return endOfData_; }

private:
  void Start(int fd) {
    fd_ = fd;
    notifier_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { Read(); });
    turn_ = std::make_unique<EveryTurn>([this] { Idle(); });
    Answer();
  }

  void Answer() {
    idleTurns_ = 0;
    if (ended_) return;
    if (next_ == pieces_.size()) return End();
    SendAll(fd_, pieces_[next_++]);
  }

  void End() {
    ended_ = true;
    notifier_->setEnabled(false);
    turn_->Stop();
    EndGracefully(fd_);
  }

  void Read() {
    char bytes[65536];
    const ssize_t n = ::recv(fd_, bytes, sizeof bytes, MSG_DONTWAIT);
    if (n <= 0) {
      if (n == 0) End();
      return;
    }
    received_.append(bytes, static_cast<std::size_t>(n));
    for (std::size_t lf; !ended_ && (lf = received_.find('\n')) != std::string::npos;) {
      const std::string line = received_.substr(0, lf + 1);
      received_.erase(0, lf + 1);
      if (inText_) {
        if (line != ".\r\n") continue;
        inText_ = false;
        if (next_ < pieces_.size()) endOfData_ = pieces_[next_];
        Answer();
        // One mail: nothing after its verdict matters.
        if (!ended_) End();
        continue;
      }
      inText_ = line == "DATA\r\n";
      Answer();
    }
  }

  // The component waits with nothing on its way to it: more than the peer
  // sent (a line without its end, a reply's next line) never comes.
  void Idle() {
    if (++idleTurns_ >= 8) End();
  }

  int fd_ = -1;
  const std::vector<std::string>& pieces_;
  QSocketNotifier accept_;
  std::unique_ptr<QSocketNotifier> notifier_;
  std::unique_ptr<EveryTurn> turn_;
  std::size_t next_ = 0;
  std::string received_;
  bool inText_ = false;
  bool ended_ = false;
  int idleTurns_ = 0;
  std::optional<std::string> endOfData_;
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

void ReadLines(TKVSMTP& smtp, const Listener& peer, const std::vector<std::string>& pieces) {
  std::string stream;
  for (const auto& piece : pieces)
    stream += piece;
  std::string rest;
  const std::vector<Step> expected = Reference(stream, rest);

  smtp.TLinkcore::Connect();
  Feeder feeder(peer.Accept(), pieces, smtp);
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
    const bool tooLong = error.Message() == "Reply line too long";
    FuzzCheck(tooLong || error.Message() == "Connection lost",
              "only the connection's end or a line over the limit ends the reading",
              error.Message());
    steps.push_back({tooLong ? 'X' : 'L', 0, ""});
  }
  FuzzCheck(steps == expected, "the replies are the stream's lines",
            "got:\n" + Show(steps) + "expected:\n" + Show(expected));
  FuzzCheck(smtp.ReceiveBuffer() == rest, "the bytes after the last line stay unread");
  FuzzCheck(!smtp.Connected(), "an ended connection is not connected");
}

void ReadsItsOwnGreeting(TKVSMTP& smtp, const Listener& peer) {
  smtp.TLinkcore::Connect();
  const int fd = peer.Accept();
  SendAll(fd, "220 second\r\n");
  const std::string greeting = smtp.ReadLn();
  FuzzCheck(greeting == "220 second\r\n", "a new connection reads its own greeting", greeting);
  FuzzCheck(smtp.ReceiveBuffer().empty(), "nothing of the old connection is left");
  smtp.TLinkcore::Disconnect();
  ::close(fd);
}

void SendsOneMail(const Listener& peer, const std::vector<std::string>& pieces) {
  TKVSMTP smtp(nullptr);
  smtp.Host = "127.0.0.1";
  smtp.Port = peer.Port();
  smtp.UserID = "fuzz";
  smtp.PostMessage.FromAddress = "from@x";
  smtp.PostMessage.ToAddress.Add("to@x");
  bool sent = false;
  smtp.OnSuccess = [&sent](TObject*) { sent = true; };
  AnsweringPeer server(peer.Fd(), pieces);
  try {
    smtp.Connect();
    smtp.SendPost();
  } catch (const Exception&) {
  }
  if (!sent) return;
  const auto& answer = server.EndOfDataAnswer();
  const std::size_t lf = answer ? answer->find('\n') : std::string::npos;
  const int code = lf == std::string::npos ? 0 : ReferenceCode(answer->substr(0, lf + 1));
  FuzzCheck(code >= 200 && code <= 299,
            "a mail is reported sent only when the server answered its end of data with 2xx",
            answer ? *answer : "(no answer)");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  EnsureApplication();
  static const Listener peer;
  const auto pieces = Pieces(data, size);

  {
    TKVSMTP smtp(nullptr);
    smtp.Host = "127.0.0.1";
    smtp.Port = peer.Port();
    ReadLines(smtp, peer, pieces);
    ReadsItsOwnGreeting(smtp, peer);
  }
  SendsOneMail(peer, pieces);
  return 0;
}
