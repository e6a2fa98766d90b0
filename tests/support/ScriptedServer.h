// A scripted fake TCP server for tests: listens on 127.0.0.1 (a free port),
// and in its own thread, with blocking sockets, plays a script of steps on
// each connection it accepts. It records every byte and every line that
// clients send, for assertions. Destruction stops it and joins the thread.
//
// After the last step the server keeps the connection open, reading, until
// the client closes it or the server is destroyed.
//
// A Tls step makes the server side of a TLS handshake (OpenSSL, with a
// certificate and key from files) on the connection; the steps after it
// read and write through TLS, and what they receive is recorded decrypted.
// The handshake's own bytes are not recorded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class ScriptedServer {
public:
  struct Step {
    enum class Kind {
      Send,
      SendPieces,
      ExpectLine,
      ReadBytes,
      Sleep,
      Close,
      Reset,
      Silent,
      Hold,
      Gate,
      Tls,
      ReadUntil
    };
    Kind kind;
    std::vector<std::string> pieces;
    std::size_t count = 0;
    std::chrono::milliseconds pause{0};
  };

  static Step Send(std::string bytes);
  // Sends each piece, pausing between them.
  static Step SendPieces(std::vector<std::string> pieces, std::chrono::milliseconds pause);
  // Reads one line (up to its LF).
  static Step ExpectLine();
  // Reads exactly count bytes.
  static Step ReadBytes(std::size_t count);
  // Reads up to and including the first occurrence of the bytes.
  static Step ReadUntil(std::string bytes);
  static Step Sleep(std::chrono::milliseconds time);
  // Ends the connection gracefully.
  static Step Close();
  // Resets the connection (linger 0).
  static Step Reset();
  // Reads, answering nothing, until the client closes or the server stops.
  static Step Silent();
  // Neither reads nor writes until the server stops.
  static Step Hold();
  // Neither reads nor writes until the test calls Release (or the server stops).
  static Step Gate();
  // The server side of a TLS handshake with this certificate (chain) and key;
  // a failed handshake ends the connection.
  static Step Tls(std::string certificateFile, std::string keyFile);
  // The same, offering only TLS 1.1 and 1.0 (at security level 0, where
  // OpenSSL still allows them), as an old server does.
  static Step OldTls(std::string certificateFile, std::string keyFile);

  // Plays the script on each of the first `connections` connections in turn.
  explicit ScriptedServer(std::vector<Step> script, int connections = 1);
  // One script for each connection in turn: the first for the first, and so on.
  struct Scripts {
    explicit Scripts(std::vector<std::vector<Step>> scripts) : each(std::move(scripts)) {}
    std::vector<std::vector<Step>> each;
  };
  explicit ScriptedServer(Scripts scripts);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  uint16_t Port() const noexcept { return port_; }
  // Every line received so far, without its CR LF or LF.
  std::vector<std::string> Lines() const;
  // Every byte received so far.
  std::string Received() const;
  // The lines received before the first TLS handshake began (all of them
  // when none did).
  std::vector<std::string> ClearLines() const;
  // Handshakes that were completed.
  int TlsSessions() const;
  int Accepted() const;
  // Waits until the script has been played on every connection.
  bool WaitFinished(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits until the script's last step has been played on that many
  // connections (which may stay open, being read).
  bool WaitPlayed(int connections = 1, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Lets every Gate step go on, now and later.
  void Release();
  // Waits until at least count bytes have arrived.
  bool WaitReceived(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));

private:
  class Connection;
  void Run();
  void Play(int fd, const std::vector<Step>& script);
  void Record(const char* bytes, std::size_t count);
  void NoteTls(bool begun, bool done);
  bool Stopping() const;

  std::vector<std::vector<Step>> scripts_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string received_;
  std::string partialLine_;
  std::vector<std::string> lines_;
  std::size_t clearLineCount_ = 0;
  bool tlsBegun_ = false;
  int tlsSessions_ = 0;
  int accepted_ = 0;
  bool finished_ = false;
  bool released_ = false;
  int played_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

// A loopback port on which nothing listens (a connect to it is refused).
uint16_t RefusedLoopbackPort();
