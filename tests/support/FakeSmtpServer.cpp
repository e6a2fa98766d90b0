/*
 * Runs the fake server's one background thread: Run accepts connections one at a time and hands
 * each to Serve. Serve walks the SMTP dialogue and records commands, deliveries and accepted
 * messages under mutex_ for the test thread's getters. Faults are checked at named points: Strikes
 * handles the ones that end the connection, and AnswerFault with Respond handles the ones that
 * replace a reply. Every blocking wait also polls wake_[0], so the destructor's single byte ends
 * whatever the thread is doing.
 */
#include "tests/support/FakeSmtpServer.h"

#include "tests/support/Loopback.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Upper-cases up to the first space or colon, so "mail from:<a@b>" gives "MAIL".
std::string VerbOf(const std::string& line) {
  std::string verb;
  for (const char c : line) {
    if (c == ' ' || c == ':') break;
    verb += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return verb;
}

std::string DefaultReply(const std::string& verb) {
  if (verb == "DATA") return "354 End data with <CR><LF>.<CR><LF>\r\n";
  if (verb == "QUIT") return "221 Bye\r\n";
  return "250 OK\r\n";
}

} // namespace

FakeSmtpServer::FakeSmtpServer(Options options) : options_(std::move(options)) {
  // A queue of none: the one connection made here fills it.
  const bool full = options_.FullFor.count() > 0;
  const LoopbackListener listener = ListenOnLoopback(full ? 0 : 8);
  listener_ = listener.fd;
  port_ = listener.port;
  // The filler's connection is left unaccepted so that it occupies the queue until Run reaches the
  // end of FullFor.
  if (full && (filler_ = DialLoopback(port_)) < 0)
    throw std::runtime_error("cannot fill the queue");
  if (options_.TextBytesPerSecond != 0) {
    // What the system takes in unread would hide the pace from the client;
    // accepted connections inherit the small buffer.
    const int small = 16 * 1024;
    ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  thread_ = std::thread([this] { Run(); });
}

FakeSmtpServer::~FakeSmtpServer() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  // The byte is never read back, so wake_[0] stays readable and every later poll or Pause in the
  // thread ends at once, however deeply it is nested.
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_[1], &byte, 1);
  thread_.join();
  if (filler_ >= 0) ::close(filler_);
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::vector<std::string> FakeSmtpServer::Commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

std::vector<std::chrono::steady_clock::time_point> FakeSmtpServer::CommandTimes() const {
  std::lock_guard lock(mutex_);
  return commandTimes_;
}

std::vector<std::string> FakeSmtpServer::Messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

std::vector<FakeSmtpServer::Delivery> FakeSmtpServer::Deliveries() const {
  std::lock_guard lock(mutex_);
  return deliveries_;
}

int FakeSmtpServer::Connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

bool FakeSmtpServer::Pause(std::chrono::milliseconds time) {
  pollfd wake{wake_[0], POLLIN, 0};
  // True only on a timeout; a readable wake pipe, and also a failed poll, give false.
  return ::poll(&wake, 1, static_cast<int>(time.count())) == 0;
}

void FakeSmtpServer::Run() {
  if (filler_ >= 0) {
    if (!Pause(options_.FullFor)) return;
    // The queue opens: the filler goes first, unserved and uncounted.
    ::close(filler_);
    filler_ = -1;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard lock(mutex_);
      ++connections_;
    }
    // One connection at a time: a second client waits in the listen queue until Serve returns.
    Serve(fd);
    ::close(fd);
  }
}

// Counts a visit of the armed point; true when the fault strikes on it.
bool FakeSmtpServer::Reached(const std::string& point) {
  // Only the armed point is counted, and reached_ is not reset per connection. With FaultOn 2 at
  // "RCPT", the first RCPT passes and the second strikes, even on a new connection; FaultOn 0
  // strikes on each visit.
  if (options_.FaultKind == Fault::None || point != options_.FaultAt) return false;
  const int count = ++reached_[point];
  return options_.FaultOn == 0 || count == options_.FaultOn;
}

static bool Answering(FakeSmtpServer::Fault kind) {
  using Fault = FakeSmtpServer::Fault;
  return kind == Fault::Answer || kind == Fault::AnswerThenClose || kind == Fault::Endless ||
         kind == Fault::Trickle;
}

// True when the armed fault strikes at this point; it has then been carried
// out (Silent waits until the client closes or the server stops).
bool FakeSmtpServer::Strikes(const std::string& point, int fd) {
  // Answering faults are left to AnswerFault, so a visit to a point is counted by only one of the
  // two.
  if (Answering(options_.FaultKind) || !Reached(point)) return false;
  switch (options_.FaultKind) {
  // A zero linger makes the later close in Run send a reset instead of a normal close.
  case Fault::Reset: {
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    break;
  }
  case Fault::Silent: {
    char sink[4096];
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents || ::recv(fd, sink, sizeof sink, 0) <= 0) break;
    }
    break;
  }
  // Close needs nothing here: returning true makes Serve return, and Run closes the socket.
  default:
    break;
  }
  return true;
}

FakeSmtpServer::Fault FakeSmtpServer::AnswerFault(const std::string& point) {
  if (!Answering(options_.FaultKind) || !Reached(point)) return Fault::None;
  return options_.FaultKind;
}

bool FakeSmtpServer::Answer(int fd, const std::string& point, const std::string& usual) {
  return Respond(fd, AnswerFault(point), usual);
}

bool FakeSmtpServer::Respond(int fd, Fault fault, const std::string& usual) {
  // Only None and the answering kinds arrive here, as AnswerFault yields nothing else; Answer
  // falls to the default, sending FaultReply and letting the dialogue go on.
  switch (fault) {
  case Fault::None:
    return Reply(fd, usual);
  case Fault::Endless:
    SendEndlessly(fd);
    return false;
  case Fault::AnswerThenClose:
    Reply(fd, options_.FaultReply);
    return false;
  case Fault::Trickle:
    Trickle(fd, usual);
    return false;
  default:
    return Reply(fd, options_.FaultReply);
  }
}

// One line without end, until the client goes or the server stops.
void FakeSmtpServer::SendEndlessly(int fd) {
  // Non-blocking sends behind a POLLOUT wait keep the loop responsive to the wake pipe even when
  // the client stops reading; EAGAIN just loops.
  const std::string chunk(65536, 'x');
  for (;;) {
    pollfd fds[2] = {{fd, POLLOUT, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
        errno != EAGAIN && errno != EWOULDBLOCK)
      return;
  }
}

// A byte at a time, until the text is out, the client goes or the server stops.
void FakeSmtpServer::Trickle(int fd, const std::string& text) {
  for (const char c : text)
    if (::send(fd, &c, 1, MSG_NOSIGNAL) <= 0 || !Pause(options_.TrickleEvery)) return;
}

bool FakeSmtpServer::Reply(int fd, const std::string& text) {
  // With an empty text nothing is sent and the result is true, which is how the "accepted" point
  // sends nothing unless a fault strikes there.
  const std::size_t piece = options_.OneBytePieces ? 1 : text.size();
  for (std::size_t at = 0; at < text.size(); at += piece)
    if (::send(fd, text.data() + at, std::min(piece, text.size() - at), MSG_NOSIGNAL) <= 0)
      return false;
  return true;
}

// buffer carries the bytes past the returned line to the next call, so pipelined commands are not
// lost; trailing CR and LF are stripped. False when the client closes or errors, or the server
// stops.
bool FakeSmtpServer::ReadLine(int fd, std::string& buffer, std::string& line) {
  for (;;) {
    if (const auto lf = buffer.find('\n'); lf != std::string::npos) {
      line = buffer.substr(0, lf + 1);
      buffer.erase(0, lf + 1);
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
      return true;
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return false;
    char bytes[65536];
    const std::size_t pace = options_.TextBytesPerSecond;
    // Paced: a tenth of a second's worth at a time.
    const std::size_t most = pace == 0 ? sizeof bytes : std::min(sizeof bytes, pace / 10 + 1);
    const ssize_t n = ::recv(fd, bytes, most, 0);
    if (n <= 0) return false;
    buffer.append(bytes, static_cast<std::size_t>(n));
    if (pace != 0 && !Pause(std::chrono::milliseconds(1000 * n / static_cast<ssize_t>(pace))))
      return false;
  }
}

void FakeSmtpServer::Serve(int fd) {
  // The greeting point is asked twice: AnswerFault for answering faults, then Strikes for the
  // rest.
  if (!Answer(fd, "greeting", options_.Greeting) || Strikes("greeting", fd)) return;
  std::string buffer, line;
  while (ReadLine(fd, buffer, line)) {
    {
      std::lock_guard lock(mutex_);
      commands_.push_back(line);
      commandTimes_.push_back(std::chrono::steady_clock::now());
    }
    const std::string verb = VerbOf(line);
    if (Strikes(verb, fd)) return;
    // Precedence, lowest first: the built-in reply, Replies by verb, LineReplies by the exact
    // line.
    std::string reply = DefaultReply(verb);
    if (auto it = options_.Replies.find(verb); it != options_.Replies.end()) reply = it->second;
    if (auto it = options_.LineReplies.find(line); it != options_.LineReplies.end())
      reply = it->second;
    if (!Answer(fd, verb, reply)) return;
    if (verb == "QUIT") return;
    // Only a DATA answered with a 3xx reply switches to reading message text; any other command
    // continues the loop.
    if (verb != "DATA" || reply.empty() || reply[0] != '3') continue;

    std::string text;
    bool first = true;
    for (;;) {
      if (!ReadLine(fd, buffer, line)) return;
      if (line == ".") break;
      // Undoes dot-stuffing: "..x" is stored as ".x", and each line gets CRLF back.
      text += (line.rfind('.', 0) == 0 ? line.substr(1) : line) + "\r\n";
      if (first && Strikes("text", fd)) return;
      first = false;
    }
    {
      std::lock_guard lock(mutex_);
      // The delivery is recorded with an empty reply before the "." point, so a fault there still
      // leaves it in Deliveries.
      deliveries_.push_back({text, ""});
    }
    if (Strikes(".", fd)) return;
    const auto end = options_.Replies.find(".");
    const Fault fault = AnswerFault(".");
    std::string endReply = end != options_.Replies.end() ? end->second : "250 Queued\r\n";
    if (fault == Fault::Endless) endReply.clear();
    if (fault == Fault::Answer || fault == Fault::AnswerThenClose) endReply = options_.FaultReply;
    {
      std::lock_guard lock(mutex_);
      deliveries_.back().Reply = endReply;
      // Only a 2xx end-of-data reply counts the text as an accepted message.
      if (!endReply.empty() && endReply[0] == '2') messages_.push_back(text);
    }
    if (!Respond(fd, fault, endReply)) return;
    // After a message the loop goes back to reading commands, so one connection can deliver
    // several.
    if (Strikes("accepted", fd) || !Answer(fd, "accepted", "")) return;
  }
}
