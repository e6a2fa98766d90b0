// A rule-driven fake SMTP server for dialogue and fault tests. It listens on
// 127.0.0.1 (a free port) and serves connections one after another in its own
// thread: it greets, answers each command by its verb, reads message text up
// to the end-of-data line and records everything. One fault can be armed at a
// point of the dialogue, to close, reset or fall silent there, to answer an
// odd reply there and go on as if it had been the usual one (or close after
// it), or to answer with a line that never ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class FakeSmtpServer {
public:
  enum class Fault { None, Close, Reset, Silent, Answer, AnswerThenClose, Endless };

  // A message whose end-of-data line arrived, and the reply sent to it (empty
  // when none was sent).
  struct Delivery {
    std::string Text;
    std::string Reply;
  };

  struct Options {
    std::string Greeting = "220 fake.localhost ready\r\n";
    // Replies by verb: HELO, RSET, MAIL, RCPT, DATA, QUIT, and "." for the end
    // of data. Verbs not listed get 250 (354 for DATA, 221 for QUIT).
    std::map<std::string, std::string> Replies;
    // Reply for one exact command line (without its line end), before Replies.
    std::map<std::string, std::string> LineReplies;
    // Where the fault strikes: "greeting" (after sending it), a verb (after
    // reading that command, before answering it), "text" (after the first
    // line of message text), "." (after the end-of-data line, before its
    // reply) or "accepted" (after the end-of-data reply). The answering
    // faults strike in place of the reply ("greeting": of the greeting;
    // "accepted": they send their reply unasked).
    std::string FaultAt;
    // The how-manieth time the point is reached, counted over all
    // connections; 0: every time.
    int FaultOn = 1;
    Fault FaultKind = Fault::None;
    // What Fault::Answer and AnswerThenClose send.
    std::string FaultReply;
    // Every reply goes out one byte at a time.
    bool OneBytePieces = false;
  };

  explicit FakeSmtpServer(Options options);
  ~FakeSmtpServer();
  FakeSmtpServer(const FakeSmtpServer&) = delete;
  FakeSmtpServer& operator=(const FakeSmtpServer&) = delete;

  uint16_t Port() const noexcept { return port_; }
  // Every command line received, without its line end, in order.
  std::vector<std::string> Commands() const;
  // When each of them was read, on the server's side.
  std::vector<std::chrono::steady_clock::time_point> CommandTimes() const;
  // The text of every message whose end-of-data line arrived, dots undone.
  std::vector<std::string> Messages() const;
  std::vector<Delivery> Deliveries() const;
  int Connections() const;

private:
  void Run();
  void Serve(int fd);
  bool Reached(const std::string& point);
  bool Strikes(const std::string& point, int fd);
  // Sends the reply for a point: the armed odd answer when it strikes there,
  // else the usual one. False when the connection is to end.
  bool Answer(int fd, const std::string& point, const std::string& usual);
  Fault AnswerFault(const std::string& point);
  bool Respond(int fd, Fault fault, const std::string& usual);
  void SendEndlessly(int fd);
  bool Reply(int fd, const std::string& text);
  bool ReadLine(int fd, std::string& buffer, std::string& line);

  Options options_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::map<std::string, int> reached_;

  mutable std::mutex mutex_;
  std::vector<std::string> commands_;
  std::vector<std::chrono::steady_clock::time_point> commandTimes_;
  std::vector<std::string> messages_;
  std::vector<Delivery> deliveries_;
  int connections_ = 0;
  bool stop_ = false;
  std::thread thread_;
};
