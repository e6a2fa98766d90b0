// Sockets over POSIX calls, watched by two QSocketNotifiers (read and write)
// that are switched on only while a notification may be due, so that a
// level-triggered notifier never spins. The read notifier stays on while its
// notification is on the way to the transport, which usually takes the data
// before the loop looks again: switching a notifier costs the event loop a
// wake-up, twice for every reply.
#include "platform/Sockets.h"

#include "platform/Notifications.h"

#include <QSocketNotifier>
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {
namespace {

thread_local int lastError = 0;

int Fail(int errnoValue) {
  lastError = SocketErrorCode(errnoValue);
  return -1;
}

sockaddr_in MakeAddress(uint32_t address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  // The address is taken as given, already in network byte order; only the port is converted.
  a.sin_addr.s_addr = address;
  return a;
}

} // namespace

uint32_t InetAddr(const std::string& text) {
  return ::inet_addr(text.c_str());
}

std::string DottedAddress(uint32_t address) {
  in_addr a{};
  a.s_addr = address;
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

int SocketErrorCode(int e) {
  // Errno values with one meaning share a code: EACCES and EPERM both give 10013, EMFILE and
  // ENFILE 10024; an unlisted value of 200 gives 30200.
  switch (e) {
  case 0:
    return 0;
  case EINTR:
    return 10004;
  case EBADF:
    return 10009;
  case EACCES:
    return 10013;
  case EPERM:
    return 10013;
  case EFAULT:
    return 10014;
  case EINVAL:
    return 10022;
  case EMFILE:
    return 10024;
  case ENFILE:
    return 10024;
#if EWOULDBLOCK != EAGAIN
  // Guarded because where EWOULDBLOCK equals EAGAIN a second case label with the same value would
  // not compile; ENOTSUP below is guarded the same way.
  case EWOULDBLOCK:
    return 10035;
#endif
  case EAGAIN:
    return 10035;
  case EINPROGRESS:
    return 10036;
  case EALREADY:
    return 10037;
  case ENOTSOCK:
    return 10038;
  case EDESTADDRREQ:
    return 10039;
  case EMSGSIZE:
    return 10040;
  case EPROTOTYPE:
    return 10041;
  case ENOPROTOOPT:
    return 10042;
  case EPROTONOSUPPORT:
    return 10043;
  case ESOCKTNOSUPPORT:
    return 10044;
#if EOPNOTSUPP != ENOTSUP
  case ENOTSUP:
    return 10045;
#endif
  case EOPNOTSUPP:
    return 10045;
  case EPFNOSUPPORT:
    return 10046;
  case EAFNOSUPPORT:
    return 10047;
  case EADDRINUSE:
    return 10048;
  case EADDRNOTAVAIL:
    return 10049;
  case ENETDOWN:
    return 10050;
  case ENETUNREACH:
    return 10051;
  case ENETRESET:
    return 10052;
  case ECONNABORTED:
    return 10053;
  case ECONNRESET:
    return 10054;
  case ENOBUFS:
    return 10055;
  case ENOMEM:
    return 10055;
  case EISCONN:
    return 10056;
  case ENOTCONN:
    return 10057;
  case ESHUTDOWN:
    return 10058;
  case EPIPE:
    return 10058;
  case ETOOMANYREFS:
    return 10059;
  case ETIMEDOUT:
    return 10060;
  case ECONNREFUSED:
    return 10061;
  case ELOOP:
    return 10062;
  case ENAMETOOLONG:
    return 10063;
  case EHOSTDOWN:
    return 10064;
  case EHOSTUNREACH:
    return 10065;
  case ENOTEMPTY:
    return 10066;
  case EUSERS:
    return 10068;
  case EDQUOT:
    return 10069;
  case ESTALE:
    return 10070;
  case EREMOTE:
    return 10071;
  default:
    return 30000 + e;
  }
}

int LastSocketError() {
  return lastError;
}

std::string InSentence(std::string text) {
  // An index past the end counts as no capital, so an empty text comes back unchanged.
  const auto upper = [&text](std::size_t at) {
    return at < text.size() && text[at] >= 'A' && text[at] <= 'Z';
  };
  // "Connection refused" becomes "connection refused"; in "IO error" the second letter is a
  // capital too, so the text stays.
  if (upper(0) && !upper(1)) text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

std::string SystemErrorText(int errnoValue) {
  return InSentence(std::strerror(errnoValue));
}

SocketLibraryInfo SocketLibraryStartup() {
  rlimit files{};
  uint16_t maxSockets = 65535;
  // The soft limit on open files caps maxSockets: a limit of 1024 gives 1024, and anything from
  // 65535 up, unlimited included, leaves 65535.
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 65535)
    maxSockets = static_cast<uint16_t>(files.rlim_cur);
  return {0x0101, 0x0101, "POSIX sockets with Qt notifications", "Running", maxSockets, 65507};
}

struct TcpSocket::Watch {
  std::unique_ptr<QSocketNotifier> read;
  std::unique_ptr<QSocketNotifier> write;
};

// token_ owns what the weak pointers riding with each posted notification point at; Close resets
// it, so the notifications still queued are dropped unheard.
TcpSocket::TcpSocket(int fd)
    : fd_(fd), token_(std::make_shared<const int>(0)), watch_(std::make_unique<Watch>()) {}

std::unique_ptr<TcpSocket> TcpSocket::Create() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    Fail(errno);
    return nullptr;
  }
  return std::unique_ptr<TcpSocket>(new TcpSocket(fd));
}

TcpSocket::~TcpSocket() {
  if (fd_ >= 0) Close();
}

int TcpSocket::SetLinger(bool on, uint16_t seconds) {
  linger l{on ? 1 : 0, seconds};
  if (::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0) return Fail(errno);
  return 0;
}

int TcpSocket::SetNoDelay(bool on) {
  const int value = on ? 1 : 0;
  if (::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) != 0) return Fail(errno);
  return 0;
}

void TcpSocket::Select(NotificationSink* sink, uint32_t message, uint32_t mask) {
  sink_ = sink;
  message_ = message;
  // A null sink forces the mask to 0, so Notify posts nothing and UpdateWatch disables both
  // notifiers.
  mask_ = sink ? mask : 0;
  UpdateWatch();
}

int TcpSocket::Connect(uint32_t address, uint16_t port) {
  const sockaddr_in a = MakeAddress(address, port);
  int r = ::connect(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  // Linux answers the first connect after a failed one with ECONNABORTED while
  // it resets the socket; the next try starts a real connect.
  if (r != 0 && errno == ECONNABORTED && connectFailed_)
    r = ::connect(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  // The flag only steers the retry above; whatever this attempt does, the earlier failure no
  // longer counts.
  connectFailed_ = false;
  connectErrno_ = 0;
  if (r == 0) {
    established_ = true;
    Notify(FdConnect, 0);
    UpdateWatch();
    return 0;
  }
  if (errno != EINPROGRESS) {
    connectErrno_ = errno;
    return Fail(errno);
  }
  // The write notifier now watches for the connect's end, which WriteReady reads from SO_ERROR.
  connecting_ = true;
  UpdateWatch();
  // Set directly: EINPROGRESS is the expected case here and is reported as WsaEWouldBlock, not as
  // the code SocketErrorCode gives it.
  lastError = WsaEWouldBlock;
  return -1;
}

long TcpSocket::Send(const void* data, std::size_t count) {
  const ssize_t n = ::send(fd_, data, count, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n >= 0) return static_cast<long>(n);
  const int e = errno;
  if (e == EAGAIN || e == EWOULDBLOCK) {
    // Only a send that would block arms the write notifier; WriteReady then posts one FdWrite once
    // the socket is writable and disarms it again.
    writeArmed_ = true;
    UpdateWatch();
  }
  return Fail(e);
}

long TcpSocket::Unacknowledged() const {
  int queued = 0;
  if (fd_ < 0 || ::ioctl(fd_, SIOCOUTQ, &queued) != 0) return -1;
  return queued;
}

long TcpSocket::Recv(void* data, std::size_t count) {
  // Bytes that ReadReady already took are served first; the system is asked only once they are
  // used up.
  if (earlyBegin_ < earlyEnd_) return TakeEarly(data, count);
  const ssize_t n = ::recv(fd_, data, count, MSG_DONTWAIT);
  const int e = errno;
  readPending_ = false;
  // Clearing both flags turns the read notifier back on, so the next data that arrives brings a
  // fresh FdRead.
  readPaused_ = false;
  UpdateWatch();
  if (n >= 0) return static_cast<long>(n);
  return Fail(e);
}

long TcpSocket::TakeEarly(void* data, std::size_t count) {
  // With 16384 early bytes, a Recv of 4096 takes the first 4096 and posts another FdRead; the
  // fourth such Recv empties the buffer and clears readPending_.
  const std::size_t n = std::min(count, earlyEnd_ - earlyBegin_);
  std::memcpy(data, early_.get() + earlyBegin_, n);
  earlyBegin_ += n;
  readPaused_ = false;
  // Bytes left over wait for the next Recv, like data in the system's buffer.
  readPending_ = earlyBegin_ < earlyEnd_;
  if (readPending_) Notify(FdRead, 0);
  UpdateWatch();
  return static_cast<long>(n);
}

int TcpSocket::Close() {
  if (fd_ < 0) return Fail(EBADF);
  // The notifiers go before the descriptor closes, so none watches a number the system may hand
  // out again.
  watch_->read.reset();
  watch_->write.reset();
  token_.reset();
  const int r = ::close(fd_);
  const int e = errno;
  fd_ = -1;
  // EINTR counts as closed; fd_ is -1 either way, so the destructor will not close again.
  if (r != 0 && e != EINTR) return Fail(e);
  return 0;
}

std::unique_ptr<TcpSocket> TcpSocket::Accept(uint32_t& peerAddress, uint16_t& peerPort) {
  sockaddr_in a{};
  socklen_t length = sizeof a;
  const int fd =
      ::accept4(fd_, reinterpret_cast<sockaddr*>(&a), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    Fail(errno);
    return nullptr;
  }
  // The peer address stays in network byte order; the port is converted to host order.
  peerAddress = a.sin_addr.s_addr;
  peerPort = ntohs(a.sin_port);
  auto accepted = std::unique_ptr<TcpSocket>(new TcpSocket(fd));
  // Accepted connections start established but post nothing until Select gives them a sink.
  accepted->established_ = true;
  return accepted;
}

void TcpSocket::Notify(uint32_t kind, int error) {
  if (!sink_ || !(mask_ & kind)) return;
  // The kind fills the low half and the error the high half: FdClose with 10054 gives 32 + (10054
  // << 16).
  const uint32_t param = kind | (static_cast<uint32_t>(error & 0xFFFF) << 16);
  sink_->Post(message_, param, std::weak_ptr<const void>(token_));
}

void TcpSocket::ReadReady() {
  if (readPending_) {
    // The data still waits for the Recv that the read notification brings,
    // and a level-triggered notifier fires for it at every turn until then.
    readPaused_ = true;
    UpdateWatch();
    return;
  }
  readPending_ = true;
  // What waits is read now and handed to the next Recv: one system call
  // instead of a look ahead and the read itself.
  if (!early_) early_ = std::make_unique<char[]>(EarlyReadSize);
  const ssize_t n = ::recv(fd_, early_.get(), EarlyReadSize, MSG_DONTWAIT);
  const int e = errno;
  earlyBegin_ = 0;
  // On end of stream or error the buffer counts as empty, so the next Recv goes to the system and
  // gets its answer there.
  earlyEnd_ = n > 0 ? static_cast<std::size_t>(n) : 0;
  if (n > 0) {
    Notify(FdRead, 0);
  } else if (n == 0) {
    // closeNotified_ keeps the read notifier off from now on, so FdClose is posted only once.
    closeNotified_ = true;
    Notify(FdClose, 0);
  } else if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) {
    // A wake-up with nothing to read: nothing is posted and the notifier stays on.
    readPending_ = false;
  } else {
    closeNotified_ = true;
    Notify(FdClose, SocketErrorCode(e));
  }
  UpdateWatch();
}

void TcpSocket::WriteReady() {
  if (connecting_) {
    connecting_ = false;
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    // connectFailed_ lets the next Connect retry past the ECONNABORTED that Linux gives first.
    established_ = error == 0;
    connectFailed_ = error != 0;
    connectErrno_ = error;
    Notify(FdConnect, SocketErrorCode(error));
  } else if (writeArmed_) {
    writeArmed_ = false;
    Notify(FdWrite, 0);
  }
  UpdateWatch();
}

void TcpSocket::UpdateWatch() {
  if (fd_ < 0) return;
  // Reading is watched only once connected, while read or close is wanted, not paused and not yet
  // closed; writing only during a connect or after a blocked Send.
  const bool wantRead =
      established_ && (mask_ & (FdRead | FdClose)) && !readPaused_ && !closeNotified_;
  const bool wantWrite = (connecting_ && (mask_ & FdConnect)) || (writeArmed_ && (mask_ & FdWrite));
  if (wantRead && !watch_->read) {
    watch_->read = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
    // The notifier itself is the connection's context, so resetting it in Close also removes the
    // lambda that holds this.
    QObject::connect(watch_->read.get(), &QSocketNotifier::activated, watch_->read.get(),
                     [this] { ReadReady(); });
  }
  if (wantWrite && !watch_->write) {
    watch_->write = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Write);
    QObject::connect(watch_->write.get(), &QSocketNotifier::activated, watch_->write.get(),
                     [this] { WriteReady(); });
  }
  if (watch_->read) watch_->read->setEnabled(wantRead);
  if (watch_->write) watch_->write->setEnabled(wantWrite);
}

} // namespace platform
