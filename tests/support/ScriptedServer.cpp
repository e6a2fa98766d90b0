#include "tests/support/ScriptedServer.h"

#include "tests/support/Loopback.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

ScriptedServer::Step ScriptedServer::Send(std::string bytes) {
  return {Step::Kind::Send, {std::move(bytes)}};
}
ScriptedServer::Step ScriptedServer::SendPieces(std::vector<std::string> pieces,
                                                std::chrono::milliseconds pause) {
  return {Step::Kind::SendPieces, std::move(pieces), 0, pause};
}
ScriptedServer::Step ScriptedServer::ExpectLine() {
  return {Step::Kind::ExpectLine, {}};
}
ScriptedServer::Step ScriptedServer::ReadBytes(std::size_t count) {
  return {Step::Kind::ReadBytes, {}, count};
}
ScriptedServer::Step ScriptedServer::Sleep(std::chrono::milliseconds time) {
  return {Step::Kind::Sleep, {}, 0, time};
}
ScriptedServer::Step ScriptedServer::Close() {
  return {Step::Kind::Close, {}};
}
ScriptedServer::Step ScriptedServer::Reset() {
  return {Step::Kind::Reset, {}};
}
ScriptedServer::Step ScriptedServer::Silent() {
  return {Step::Kind::Silent, {}};
}
ScriptedServer::Step ScriptedServer::Hold() {
  return {Step::Kind::Hold, {}};
}
ScriptedServer::Step ScriptedServer::Gate() {
  return {Step::Kind::Gate, {}};
}

// One accepted connection: blocking reads that give up when the server stops.
class ScriptedServer::Connection {
public:
  Connection(ScriptedServer& server, int fd) : server_(server), fd_(fd) {}

  // Reads once into pending_; false at the end of the connection or a stop.
  bool ReadMore() {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {server_.wake_[0], POLLIN, 0}};
    for (;;) {
      const int r = ::poll(fds, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || (fds[1].revents & POLLIN)) return false;
      break;
    }
    char buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<std::size_t>(n));
    server_.Record(buffer, static_cast<std::size_t>(n));
    return true;
  }

  bool ReadLine() {
    for (;;) {
      const auto lf = pending_.find('\n');
      if (lf != std::string::npos) {
        pending_.erase(0, lf + 1);
        return true;
      }
      if (!ReadMore()) return false;
    }
  }

  bool ReadBytes(std::size_t count) {
    while (pending_.size() < count)
      if (!ReadMore()) return false;
    pending_.erase(0, count);
    return true;
  }

  void ReadToEnd() {
    while (ReadMore())
      pending_.clear();
  }

  bool SendAll(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  bool Pause(std::chrono::milliseconds time) {
    pollfd wake{server_.wake_[0], POLLIN, 0};
    return ::poll(&wake, 1, static_cast<int>(time.count())) == 0;
  }

private:
  ScriptedServer& server_;
  int fd_;
  std::string pending_;
};

ScriptedServer::ScriptedServer(std::vector<Step> script, int connections)
    : script_(std::move(script)), connections_(connections) {
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const LoopbackListener listener = ListenOnLoopback(8);
  listener_ = listener.fd;
  port_ = listener.port;
  thread_ = std::thread([this] { Run(); });
}

ScriptedServer::~ScriptedServer() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    changed_.notify_all();
  }
  const char byte = 0;
  [[maybe_unused]] const auto written = ::write(wake_[1], &byte, 1);
  thread_.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void ScriptedServer::Run() {
  for (int i = 0; i < connections_ && !Stopping(); ++i) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) <= 0 || (fds[1].revents & POLLIN)) break;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard lock(mutex_);
      ++accepted_;
    }
    Play(fd);
  }
  std::lock_guard lock(mutex_);
  finished_ = true;
  changed_.notify_all();
}

void ScriptedServer::Play(int fd) {
  Connection connection(*this, fd);
  bool open = true;
  for (const Step& step : script_) {
    if (!open || Stopping()) break;
    switch (step.kind) {
    case Step::Kind::Send:
      open = connection.SendAll(step.pieces.front());
      break;
    case Step::Kind::SendPieces:
      for (std::size_t i = 0; open && i < step.pieces.size(); ++i) {
        if (i > 0) open = connection.Pause(step.pause);
        if (open) open = connection.SendAll(step.pieces[i]);
      }
      break;
    case Step::Kind::ExpectLine:
      open = connection.ReadLine();
      break;
    case Step::Kind::ReadBytes:
      open = connection.ReadBytes(step.count);
      break;
    case Step::Kind::Sleep:
      open = connection.Pause(step.pause);
      break;
    case Step::Kind::Close:
      ::close(fd);
      fd = -1;
      open = false;
      break;
    case Step::Kind::Reset: {
      const linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      ::close(fd);
      fd = -1;
      open = false;
      break;
    }
    case Step::Kind::Silent:
      connection.ReadToEnd();
      break;
    case Step::Kind::Hold:
      connection.Pause(std::chrono::hours(1));
      break;
    case Step::Kind::Gate: {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return released_ || stop_; });
      break;
    }
    }
  }
  {
    std::lock_guard lock(mutex_);
    ++played_;
    changed_.notify_all();
  }
  if (fd < 0) return;
  if (open) connection.ReadToEnd();
  ::close(fd);
}

void ScriptedServer::Record(const char* bytes, std::size_t count) {
  std::lock_guard lock(mutex_);
  received_.append(bytes, count);
  for (std::size_t i = 0; i < count; ++i) {
    if (bytes[i] != '\n') {
      partialLine_ += bytes[i];
      continue;
    }
    if (!partialLine_.empty() && partialLine_.back() == '\r') partialLine_.pop_back();
    lines_.push_back(std::move(partialLine_));
    partialLine_.clear();
  }
  changed_.notify_all();
}

bool ScriptedServer::Stopping() const {
  std::lock_guard lock(mutex_);
  return stop_;
}

std::vector<std::string> ScriptedServer::Lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::string ScriptedServer::Received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

int ScriptedServer::Accepted() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

void ScriptedServer::Release() {
  std::lock_guard lock(mutex_);
  released_ = true;
  changed_.notify_all();
}

bool ScriptedServer::WaitFinished(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [this] { return finished_; });
}

bool ScriptedServer::WaitPlayed(int connections, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return played_ >= connections; });
}

bool ScriptedServer::WaitReceived(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return received_.size() >= count; });
}

uint16_t RefusedLoopbackPort() {
  // A port that was free a moment ago and has nobody listening now.
  const LoopbackListener listener = ListenOnLoopback(1);
  ::close(listener.fd);
  return listener.port;
}
