#include "tests/support/FakeSmtpServer.h"

#include "tests/support/Loopback.h"

#include <arpa/inet.h>
#include <cctype>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace {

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
  const LoopbackListener listener = ListenOnLoopback(8);
  listener_ = listener.fd;
  port_ = listener.port;
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  thread_ = std::thread([this] { Run(); });
}

FakeSmtpServer::~FakeSmtpServer() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_[1], &byte, 1);
  thread_.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::vector<std::string> FakeSmtpServer::Commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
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

void FakeSmtpServer::Run() {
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
    Serve(fd);
    ::close(fd);
  }
}

// True when the armed fault strikes at this point; it has then been carried
// out (Silent waits until the client closes or the server stops).
bool FakeSmtpServer::Strikes(const std::string& point, int fd) {
  if (options_.FaultKind == Fault::None || options_.FaultKind == Fault::Answer ||
      point != options_.FaultAt)
    return false;
  if (++reached_[point] != options_.FaultOn) return false;
  switch (options_.FaultKind) {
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
  default:
    break;
  }
  return true;
}

std::string FakeSmtpServer::Answer(const std::string& point, const std::string& usual) {
  if (options_.FaultKind != Fault::Answer || point != options_.FaultAt) return usual;
  if (++reached_[point] != options_.FaultOn) return usual;
  return options_.FaultReply;
}

bool FakeSmtpServer::Reply(int fd, const std::string& text) {
  const std::size_t piece = options_.OneBytePieces ? 1 : text.size();
  for (std::size_t at = 0; at < text.size(); at += piece)
    if (::send(fd, text.data() + at, std::min(piece, text.size() - at), MSG_NOSIGNAL) <= 0)
      return false;
  return true;
}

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
    const ssize_t n = ::recv(fd, bytes, sizeof bytes, 0);
    if (n <= 0) return false;
    buffer.append(bytes, static_cast<std::size_t>(n));
  }
}

void FakeSmtpServer::Serve(int fd) {
  if (!Reply(fd, Answer("greeting", options_.Greeting)) || Strikes("greeting", fd)) return;
  std::string buffer, line;
  while (ReadLine(fd, buffer, line)) {
    {
      std::lock_guard lock(mutex_);
      commands_.push_back(line);
    }
    const std::string verb = VerbOf(line);
    if (Strikes(verb, fd)) return;
    std::string reply = DefaultReply(verb);
    if (auto it = options_.Replies.find(verb); it != options_.Replies.end()) reply = it->second;
    if (auto it = options_.LineReplies.find(line); it != options_.LineReplies.end())
      reply = it->second;
    if (!Reply(fd, Answer(verb, reply))) return;
    if (verb == "QUIT") return;
    if (verb != "DATA" || reply.empty() || reply[0] != '3') continue;

    std::string text;
    bool first = true;
    for (;;) {
      if (!ReadLine(fd, buffer, line)) return;
      if (line == ".") break;
      text += (line.rfind('.', 0) == 0 ? line.substr(1) : line) + "\r\n";
      if (first && Strikes("text", fd)) return;
      first = false;
    }
    {
      std::lock_guard lock(mutex_);
      deliveries_.push_back({text, ""});
    }
    if (Strikes(".", fd)) return;
    const auto end = options_.Replies.find(".");
    const std::string endReply =
        Answer(".", end != options_.Replies.end() ? end->second : "250 Queued\r\n");
    {
      std::lock_guard lock(mutex_);
      deliveries_.back().Reply = endReply;
      if (endReply[0] == '2') messages_.push_back(text);
    }
    if (!Reply(fd, endReply)) return;
  }
}
