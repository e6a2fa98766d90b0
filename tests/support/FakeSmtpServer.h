// A rule-driven fake SMTP server for dialogue and fault tests. It listens on
// 127.0.0.1 (a free port) and serves connections one after another in its own
// thread: it greets, answers each command by its verb, reads message text up
// to the end-of-data line and records everything. One fault can be armed at a
// point of the dialogue, to close, reset or fall silent there, to answer an
// odd reply there and go on as if it had been the usual one (or close after
// it), to answer with a line that never ends, or to trickle its reply out a
// byte at a time. It can also start with its listen queue full, and read
// message text at a slow, steady pace.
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
  enum class Fault { None, Close, Reset, Silent, Answer, AnswerThenClose, Endless, Trickle };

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
    // What Fault::Answer and AnswerThenClose send; Trickle sends the usual
    // reply, one byte every TrickleEvery, until the client goes.
    std::string FaultReply;
    std::chrono::milliseconds TrickleEvery{1000};
    // Every reply goes out one byte at a time.
    bool OneBytePieces = false;
    // For this long after the server starts its listen queue is full: a
    // connect gets no answer (the system drops it and the client's system
    // tries again later), as with a server that is overrun.
    std::chrono::milliseconds FullFor{0};
    // Message text is read at no more than this many bytes a second, through
    // a small receive buffer, so that the client's sending takes its time;
    // 0: as fast as it comes.
    std::size_t TextBytesPerSecond = 0;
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
  void Trickle(int fd, const std::string& text);
  // Waits, or returns false at once when the server is stopping.
  bool Pause(std::chrono::milliseconds time);
  bool Reply(int fd, const std::string& text);
  bool ReadLine(int fd, std::string& buffer, std::string& line);

  Options options_;
  int listener_ = -1;
  int filler_ = -1; // the connection that keeps the listen queue full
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
