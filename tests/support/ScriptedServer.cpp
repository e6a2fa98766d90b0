/*
 * Runs a fake server on one thread. The constructor opens a wake pipe and a loopback listener and
 * starts Run, which accepts one connection per script in turn and has Play carry out that script's
 * steps through a Connection. Every byte a Connection reads passes through Record, which stores it
 * and splits it into lines under mutex_. Each change is announced on changed_, which the Wait
 * methods block on. Stopping needs both of two signals: stop_ set under the mutex ends Gate waits,
 * and a byte on the wake pipe ends every blocking poll.
 */
#include "tests/support/ScriptedServer.h"

#include "tests/support/Loopback.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

// Steps are aggregates filled in declaration order (kind, pieces, count, pause); fields a factory
// does not name keep their defaults.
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
ScriptedServer::Step ScriptedServer::ReadUntil(std::string bytes) {
  return {Step::Kind::ReadUntil, {std::move(bytes)}};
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
ScriptedServer::Step ScriptedServer::Tls(std::string certificateFile, std::string keyFile) {
  return {Step::Kind::Tls, {std::move(certificateFile), std::move(keyFile)}};
}
ScriptedServer::Step ScriptedServer::OldTls(std::string certificateFile, std::string keyFile) {
  // Differs from Tls only by a third piece, which Play takes as the request for old protocol
  // versions.
  return {Step::Kind::Tls, {std::move(certificateFile), std::move(keyFile), "old"}};
}

// One accepted connection: blocking reads that give up when the server stops.
class ScriptedServer::Connection {
public:
  // The fd is not closed here (Play does that); the destructor frees the SSL objects, which are
  // null unless a Tls step ran.
  Connection(ScriptedServer& server, int fd) : server_(server), fd_(fd) {}
  ~Connection() {
    SSL_free(ssl_);
    SSL_CTX_free(context_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The server's side of a TLS handshake; false when it fails.
  bool StartTls(const std::string& certificate, const std::string& key, bool old) {
    // Marked before the handshake, so ClearLines cuts there even when the handshake then fails.
    server_.NoteTls(true, false);
    context_ = SSL_CTX_new(TLS_server_method());
    // An unloadable certificate or key throws rather than returning false.
    if (!context_ || SSL_CTX_use_certificate_chain_file(context_, certificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context_, key.c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("cannot load " + certificate);
    if (old) {
      SSL_CTX_set_security_level(context_, 0);
      SSL_CTX_set_min_proto_version(context_, TLS1_VERSION);
      SSL_CTX_set_max_proto_version(context_, TLS1_1_VERSION);
    }
    ssl_ = SSL_new(context_);
    SSL_set_fd(ssl_, fd_);
    // A client that never answers must not hold the server's thread for ever.
    const timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const bool done = SSL_accept(ssl_) == 1;
    const timeval none{0, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    // Empties OpenSSL's per-thread error queue so a failed handshake leaves nothing for later
    // calls on this thread.
    ERR_clear_error();
    if (done) server_.NoteTls(true, true);
    return done;
  }

  // Reads once into pending_; false at the end of the connection or a stop.
  bool ReadMore() {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {server_.wake_[0], POLLIN, 0}};
    // OpenSSL may already hold decrypted bytes that the socket no longer signals, so poll is
    // skipped while SSL_pending reports some; otherwise it waits for the socket or the wake pipe,
    // retrying on EINTR.
    while (!(ssl_ && SSL_pending(ssl_) > 0)) {
      const int r = ::poll(fds, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      // A readable wake pipe means a stop, even when the socket has data too.
      if (r < 0 || (fds[1].revents & POLLIN)) return false;
      break;
    }
    char buffer[65536];
    const ssize_t n =
        ssl_ ? SSL_read(ssl_, buffer, sizeof buffer) : ::recv(fd_, buffer, sizeof buffer, 0);
    // Zero means the peer closed and a negative value an error; both end the connection.
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<std::size_t>(n));
    // Each chunk is recorded as it arrives, before any step consumes it from pending_.
    server_.Record(buffer, static_cast<std::size_t>(n));
    return true;
  }

  bool ReadLine() {
    for (;;) {
      const auto lf = pending_.find('\n');
      if (lf != std::string::npos) {
        // Consumes the line with its LF; its text survives only in the recorded lines.
        pending_.erase(0, lf + 1);
        return true;
      }
      if (!ReadMore()) return false;
    }
  }

  bool ReadUntil(const std::string& bytes) {
    for (;;) {
      const auto at = pending_.find(bytes);
      if (at != std::string::npos) {
        pending_.erase(0, at + bytes.size());
        return true;
      }
      if (!ReadMore()) return false;
    }
  }

  bool ReadBytes(std::size_t count) {
    while (pending_.size() < count)
      if (!ReadMore()) return false;
    // Bytes beyond count stay in pending_ for the next step.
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
      const ssize_t n =
          ssl_ ? SSL_write(ssl_, bytes.data() + sent, static_cast<int>(bytes.size() - sent))
               : ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  bool Pause(std::chrono::milliseconds time) {
    pollfd wake{server_.wake_[0], POLLIN, 0};
    // True only when the whole time passes; a byte on the wake pipe cuts it short with false,
    // which ends the script.
    return ::poll(&wake, 1, static_cast<int>(time.count())) == 0;
  }

private:
  ScriptedServer& server_;
  int fd_;
  std::string pending_;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
};

// Copies one script per connection, e.g. connections = 3 gives three identical scripts.
ScriptedServer::ScriptedServer(std::vector<Step> script, int connections)
    : ScriptedServer(
          Scripts(std::vector<std::vector<Step>>(static_cast<std::size_t>(connections), script))) {}

ScriptedServer::ScriptedServer(Scripts scripts) : scripts_(std::move(scripts.each)) {
  // The pipe and the listener must exist before the thread starts, since Run polls both.
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const LoopbackListener listener = ListenOnLoopback(8);
  listener_ = listener.fd;
  port_ = listener.port;
  thread_ = std::thread([this] { Run(); });
}

ScriptedServer::~ScriptedServer() {
  {
    std::lock_guard lock(mutex_);
    // Setting stop_ and notifying ends a thread's wait in a Gate step.
    stop_ = true;
    changed_.notify_all();
  }
  const char byte = 0;
  // The byte is never read, so the pipe stays readable and every later poll returns at once.
  [[maybe_unused]] const auto written = ::write(wake_[1], &byte, 1);
  // Descriptors are closed only after the thread has ended, so it never polls a closed one.
  thread_.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void ScriptedServer::Run() {
  // OpenSSL writes to the socket with write(): a client that has gone must
  // give this thread EPIPE, not the whole test a SIGPIPE.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  // Blocks SIGPIPE for this thread only.
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  // Each connection is played to its end before the next accept; clients beyond the number of
  // scripts are never accepted.
  for (std::size_t i = 0; i < scripts_.size() && !Stopping(); ++i) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) <= 0 || (fds[1].revents & POLLIN)) break;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept still uses up that script's turn, since i advances.
    if (fd < 0) continue;
    {
      std::lock_guard lock(mutex_);
      ++accepted_;
    }
    Play(fd, scripts_[i]);
  }
  std::lock_guard lock(mutex_);
  finished_ = true;
  changed_.notify_all();
}

void ScriptedServer::Play(int fd, const std::vector<Step>& script) {
  Connection connection(*this, fd);
  bool open = true;
  for (const Step& step : script) {
    // After a step that ended the connection, or once a stop is asked, the remaining steps are
    // skipped.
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
      // fd = -1 tells the code after the loop that the socket is already closed.
      fd = -1;
      open = false;
      break;
    case Step::Kind::Reset: {
      // Linger on with zero timeout makes close send a reset instead of a normal shutdown.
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
      // The result is ignored: after the pause, the Stopping check before the next step ends the
      // loop.
      connection.Pause(std::chrono::hours(1));
      break;
    case Step::Kind::ReadUntil:
      open = connection.ReadUntil(step.pieces.front());
      break;
    case Step::Kind::Tls:
      open = connection.StartTls(step.pieces.at(0), step.pieces.at(1), step.pieces.size() > 2);
      break;
    case Step::Kind::Gate: {
      std::unique_lock lock(mutex_);
      // Waits until Release or destruction; released_ stays set, so later Gate steps pass at once.
      changed_.wait(lock, [this] { return released_ || stop_; });
      break;
    }
    }
  }
  {
    std::lock_guard lock(mutex_);
    // Counted once the steps are done and before draining, so a connection still open already
    // counts for WaitPlayed.
    ++played_;
    changed_.notify_all();
  }
  if (fd < 0) return;
  // An open connection keeps being read until the client closes it or the server stops.
  if (open) connection.ReadToEnd();
  ::close(fd);
}

void ScriptedServer::Record(const char* bytes, std::size_t count) {
  std::lock_guard lock(mutex_);
  received_.append(bytes, count);
  // Lines can span calls: bytes after the last LF wait in partialLine_, e.g. "EHLO a\r\nMA" adds
  // the line "EHLO a" and keeps "MA".
  for (std::size_t i = 0; i < count; ++i) {
    if (bytes[i] != '\n') {
      partialLine_ += bytes[i];
      continue;
    }
    // Only a single CR directly before the LF is removed.
    if (!partialLine_.empty() && partialLine_.back() == '\r') partialLine_.pop_back();
    lines_.push_back(std::move(partialLine_));
    partialLine_.clear();
  }
  changed_.notify_all();
}

void ScriptedServer::NoteTls(bool begun, bool done) {
  std::lock_guard lock(mutex_);
  if (begun && !tlsBegun_) {
    tlsBegun_ = true;
    // Only the first handshake sets the cut; later Tls steps leave it in place.
    clearLineCount_ = lines_.size();
  }
  if (done) ++tlsSessions_;
  changed_.notify_all();
}

std::vector<std::string> ScriptedServer::ClearLines() const {
  std::lock_guard lock(mutex_);
  if (!tlsBegun_) return lines_;
  return {lines_.begin(), lines_.begin() + static_cast<std::ptrdiff_t>(clearLineCount_)};
}

int ScriptedServer::TlsSessions() const {
  std::lock_guard lock(mutex_);
  return tlsSessions_;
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
  // wait_for with a predicate returns the predicate's value, so false means the limit passed.
  return changed_.wait_for(lock, limit, [this] { return finished_; });
}

bool ScriptedServer::WaitPlayed(int connections, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // played_ counts connections of every script together.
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
  // The listener was closed at once, so this port had nobody listening when it was returned.
  return listener.port;
}
