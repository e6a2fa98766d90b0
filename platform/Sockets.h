// Non-blocking IPv4 TCP sockets with asynchronous notifications, in the
// manner of the classic desktop socket library: calls never block, failures
// leave a 100xx error code to fetch with LastSocketError(), and a socket
// selected for notifications posts them to a NotificationSink as one message
// whose parameter is the kind in its low 16 bits and the error code in its
// high 16 bits.
//
// Notification rules: connect once a non-blocking connect completes (with its
// error); read when data waits, and then no further read until Recv has been
// called (the data that waited is already taken from the system then and goes
// to that Recv); close when the peer has ended or reset the connection; write
// only after a Send that would have blocked, once the socket takes data again.
// Everything runs on the GUI thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

class NotificationSink;

// Notification kinds (the low half of a notification's parameter).
enum : uint32_t {
  FdRead = 1,
  FdWrite = 2,
  FdOob = 4,
  FdAccept = 8,
  FdConnect = 16,
  FdClose = 32,
  FdAllEvents = 63,
};

// Error codes used below (the rest come from SocketErrorCode).
enum : int {
  WsaEWouldBlock = 10035,
  WsaHostNotFound = 11001,
  WsaTryAgain = 11002,
};

// The address of a dotted IPv4 text in network byte order, as inet_addr reads
// it; all ones (InaddrNone) when the text is no such address.
inline constexpr uint32_t InaddrNone = 0xFFFFFFFFu;
uint32_t InetAddr(const std::string& text);
// The dotted text of an IPv4 address in network byte order.
std::string DottedAddress(uint32_t address);

// The 100xx code of an errno value, chosen by the errno's name. A value with
// no classic counterpart gives 30000 plus the value, which no table knows.
int SocketErrorCode(int errnoValue);

// The code of the calling thread's last failed socket call.
int LastSocketError();

// A system's message as it reads inside a sentence: its first letter in
// lower case, unless the first word is an abbreviation ("Connection
// refused" becomes "connection refused").
std::string InSentence(std::string text);
// The system's text for an errno value, InSentence: "connection refused".
std::string SystemErrorText(int errnoValue);

// What a start of the socket library reports.
struct SocketLibraryInfo {
  uint16_t version;
  uint16_t highVersion;
  std::string description;
  std::string systemStatus;
  uint16_t maxSockets;
  uint16_t maxUdpDatagram;
};
SocketLibraryInfo SocketLibraryStartup();

class TcpSocket {
public:
  // A fresh non-blocking socket, or nullptr (LastSocketError says why).
  static std::unique_ptr<TcpSocket> Create();
  // Closes the socket when still open; no notification follows.
  ~TcpSocket();
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  // Linger on with seconds 0 makes a close reset the connection.
  int SetLinger(bool on, uint16_t seconds);
  // On: every send goes out at once instead of waiting for the peer to
  // acknowledge what is still in flight (Nagle's algorithm off).
  int SetNoDelay(bool on);
  // Sends the kinds in mask to the sink as the given message; mask 0 stops them.
  void Select(NotificationSink* sink, uint32_t message, uint32_t mask);

  // 0 when connected at once; otherwise -1, with WsaEWouldBlock while the
  // connect goes on (its end comes as an FdConnect notification either way).
  int Connect(uint32_t address, uint16_t port);
  // The errno value that failed the last connect (at once or when it
  // completed); 0 when it did not fail.
  int ConnectError() const noexcept { return connectErrno_; }
  // Bytes taken or -1; never raises SIGPIPE.
  long Send(const void* data, std::size_t count);
  // Bytes handed over by Send that the peer has not acknowledged yet; -1
  // when the system cannot tell.
  long Unacknowledged() const;
  // Bytes read (0: the peer has ended the connection) or -1.
  long Recv(void* data, std::size_t count);
  // 0 or -1; afterwards the socket is gone either way.
  int Close();
  // A connection waiting on a listening socket, or nullptr.
  std::unique_ptr<TcpSocket> Accept(uint32_t& peerAddress, uint16_t& peerPort);

  bool IsOpen() const noexcept { return fd_ >= 0; }

private:
  explicit TcpSocket(int fd);
  void Notify(uint32_t kind, int error);
  long TakeEarly(void* data, std::size_t count);
  void ReadReady();
  void WriteReady();
  void UpdateWatch();

  struct Watch;
  int fd_;
  NotificationSink* sink_ = nullptr;
  uint32_t message_ = 0;
  uint32_t mask_ = 0;
  bool connecting_ = false;
  bool connectFailed_ = false;
  int connectErrno_ = 0;
  bool established_ = false;
  bool readPending_ = false;
  // The read notifier fired again before the Recv: off until the Recv.
  bool readPaused_ = false;
  // Bytes that the read notification took from the system for the next
  // Recv: those from earlyBegin_ to earlyEnd_.
  static constexpr std::size_t EarlyReadSize = 16384;
  std::unique_ptr<char[]> early_;
  std::size_t earlyBegin_ = 0;
  std::size_t earlyEnd_ = 0;
  bool closeNotified_ = false;
  bool writeArmed_ = false;
  // Notifications posted for this socket die with it.
  std::shared_ptr<const int> token_;
  std::unique_ptr<Watch> watch_;
};

} // namespace platform
