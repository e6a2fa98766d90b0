// TLinkcore and TThreadTimer. See Lcore.h for what the component assumes.
#include "transport/Lcore.h"

#include "platform/EventLoop.h"
#include "platform/HostLookup.h"
#include "platform/Notifications.h"
#include "platform/Sockets.h"
#include "platform/Timers.h"
#include "transport/KVConst.h"
#include "transport/TlsChannel.h"

#include <algorithm>
#include <cstring>
#include <limits>

using namespace KVConst;

namespace {

// Components that use the socket library now.
int socketUsers = 0;

// Received bytes taken by ReadLn are moved out of the buffer's way only once
// they are this many and at least half of it, so moving costs O(1) per byte.
constexpr int64_t CompactThreshold = 64 * 1024;

std::string VersionText(uint16_t version) {
  return std::to_string(version >> 8) + "." + std::to_string(version & 0xFF);
}

} // namespace

std::string ExtractField(const std::string& Text, char Delimiter, int32_t Number) {
  std::string result;
  int32_t count = 0;
  for (char c : Text) {
    if (c == Delimiter) {
      if (++count == Number) break;
    } else if (count == Number - 1) {
      result += c;
    }
  }
  return result;
}

// ---------------------------------------------------------------- TThreadTimer

TThreadTimer::TThreadTimer(TComponent* Owner)
    : TComponent(Owner),
      timerWindow_(std::make_unique<platform::IntervalTimer>([this] { Tick(); })) {}

TThreadTimer::~TThreadTimer() {
  enabled_ = false;
  timerWindow_->Stop();
}

void TThreadTimer::SetEnabled(bool value) {
  if (value == enabled_) return;
  enabled_ = value;
  UpdateTimer();
}

void TThreadTimer::SetInterval(uint32_t value) {
  if (value == interval_) return;
  interval_ = value;
  UpdateTimer();
}

void TThreadTimer::SetOnTimer(TNotifyEvent value) {
  onTimer_ = std::move(value);
  UpdateTimer();
}

void TThreadTimer::UpdateTimer() {
  timerWindow_->Stop();
  if (interval_ == 0 || !enabled_ || !onTimer_) return;
  if (!timerWindow_->Start(interval_)) throw Exception(SNoTimer);
}

void TThreadTimer::Tick() {
  try {
    Fire(onTimer_, this);
  } catch (const std::exception& error) {
    platform::HandleException(error);
  } catch (...) {
    platform::HandleException(Exception("Unknown exception"));
  }
}

// ------------------------------------------------------------------ TLinkcore

// One receive or send pass: holds PumpBusy while it runs. When it ends, a
// notification that a pass dropped meanwhile is posted again, since no new
// read or write notification would come for it.
class TLinkcore::PumpPass {
public:
  explicit PumpPass(TLinkcore& owner) : owner_(owner) { owner_.pumpBusy_ = true; }
  ~PumpPass() { End(); }
  PumpPass(const PumpPass&) = delete;
  PumpPass& operator=(const PumpPass&) = delete;

  void End() {
    if (!owner_.pumpBusy_) return;
    owner_.pumpBusy_ = false;
    if (owner_.readDropped_) {
      owner_.readDropped_ = false;
      if (owner_.connected_) owner_.PostNotification(WmReceiveNext);
    }
    if (owner_.writeDropped_) {
      owner_.writeDropped_ = false;
      owner_.PostNotification(WmSendNext);
    }
  }

private:
  TLinkcore& owner_;
};

TLinkcore::TLinkcore(TComponent* Owner) : TComponent(Owner) {
  ReportStatus(8, SCreate);
  notifyWindow_ = std::make_unique<platform::NotificationSink>(
      [this](uint32_t message, uint32_t param) { DispatchNotification(message, param); });
  hostLookup_ = std::make_unique<platform::HostLookup>();
  timeOutTimer_ = std::make_unique<TThreadTimer>(this);
  timeOutTimer_->SetEnabled(false);
  timeOutTimer_->SetOnTimer([this](TObject*) { TimerTriggered(); });
  InitializeWinsock();
}

void TLinkcore::InitializeWinsock() {
  ReportStatus(8, SInitializingWinsock);
  socketUser_ = true;
  if (++socketUsers == 1) {
    const platform::SocketLibraryInfo info = platform::SocketLibraryStartup();
    socketInfo_.Add(SInfoVersion + VersionText(info.version));
    socketInfo_.Add(SInfoHighVersion + VersionText(info.highVersion));
    socketInfo_.Add(SInfoDescription + info.description);
    socketInfo_.Add(SInfoSystem + info.systemStatus);
    socketInfo_.Add(SInfoMaxSockets + std::to_string(info.maxSockets));
    socketInfo_.Add(SInfoMaxUdp + std::to_string(info.maxUdpDatagram));
  }
  socket_ = MakeSocket(true);
  if (socket_) return;
  --socketUsers;
  socketUser_ = false;
  throw ESockError(SInitFailed);
}

TLinkcore::~TLinkcore() {
  BeginDestroy();
  hostLookup_.reset();
  timeOutTimer_.reset();
  if (socket_) socket_->Select(nullptr, 0, 0);
  notifyWindow_.reset();
  sendQueue_.Clear();
  receiveBuffer_.Clear();
  receiveSpare_.Clear();
  shuttingDown_ = true;
  try {
    RequestCloseSocket();
  } catch (...) {
    // A destructor raises nothing; the socket is gone either way.
  }
  if (socketUser_) --socketUsers;
}

void TLinkcore::BeginDestroy() noexcept {
  if (Destroying()) return;
  // From here on the component counts as being destroyed: "Destroy" itself
  // reaches no handler.
  MarkDestroying();
  ReportStatus(8, SDestroy);
  // Called from destructors: nothing may escape.
  try {
    StopActivity();
  } catch (...) {
  }
  Cancel();
}

int TLinkcore::SocketUsers() noexcept {
  return socketUsers;
}

std::unique_ptr<platform::TcpSocket> TLinkcore::MakeSocket(bool resetOnClose) {
  auto socket = platform::TcpSocket::Create();
  if (!socket) return nullptr;
  if (resetOnClose) socket->SetLinger(true, 0);
  // A message goes out as its header block, its body and the end-of-data
  // line, written one after the other before the server answers. With
  // Nagle's algorithm each later piece would wait for the server's delayed
  // acknowledgement of the one before (40 ms on Linux), for every mail.
  socket->SetNoDelay(true);
  socket->Select(notifyWindow_.get(), WmSocket, platform::FdAllEvents);
  socketToken_ = std::make_shared<const int>(0);
  return socket;
}

void TLinkcore::EnsureSocket() {
  if (socket_) return;
  socket_ = MakeSocket(false);
  if (socket_) return;
  CheckError(platform::WsaEWouldBlock);
  throw ESockError(SInitFailed);
}

void TLinkcore::PostNotification(uint32_t Message) {
  if (notifyWindow_) notifyWindow_->Post(Message, 0, std::weak_ptr<const void>(socketToken_));
}

void TLinkcore::StopActivity() {}

// ------------------------------------------------------- status and errors

void TLinkcore::ReportStatus(uint8_t Level, const std::string& Text) {
  if (static_cast<int32_t>(Level) > ReportLevel) return;
  lastStatus_ = Text;
  if (!Destroying()) Fire(OnStatus, this, lastStatus_);
}

std::string TLinkcore::CheckError(uint16_t ExpectedCode) {
  ReportStatus(16, SCheckingError);
  lastError_ = platform::LastSocketError();
  if (lastError_ == ExpectedCode) return {};
  const std::string text = LookupErrorMessage(static_cast<uint16_t>(lastError_));
  Fire(OnSocketError, this, static_cast<uint16_t>(lastError_), text);
  throw ESockError(text);
}

std::string TLinkcore::LookupErrorMessage(uint16_t Code) {
  ReportStatus(8, SLookingUpError);
  if (Code == 0) return {};
  if (const char* text = SocketErrorText(Code)) return std::to_string(Code) + ":" + text;
  return SUnknownError + std::to_string(Code);
}

// ------------------------------------------------------------ notifications

void TLinkcore::DispatchNotification(uint32_t Message, uint32_t Param) {
  try {
    if (Message == WmSocket || Message == WmLookup) lastNotifyOk_ = (Param >> 16) == 0;
    switch (Message) {
    case WmSocket:
      HandleSocketNotification(Param & 0xFFFF);
      break;
    case WmLookup:
      lookupDone_ = true;
      break;
    case WmSendNext:
      WriteFromStream();
      break;
    case WmReceiveNext:
      ReadToStream();
      break;
    default:
      break;
    }
  } catch (...) {
    // Failures while a notification is handled, the application's handlers'
    // included, never reach the operation that waits.
  }
}

void TLinkcore::HandleSocketNotification(uint32_t Kind) {
  switch (Kind) {
  case platform::FdRead:
    ReadToStream();
    break;
  case platform::FdWrite:
    WriteFromStream();
    break;
  case platform::FdAccept:
    connected_ = true;
    Fire(OnAcceptReady, this);
    break;
  case platform::FdConnect:
    if (!lastNotifyOk_) break;
    connected_ = true;
    Fire(OnConnect, this);
    break;
  case platform::FdClose:
    DrainOnClose();
    break;
  default:
    break;
  }
}

void TLinkcore::DrainOnClose() {
  char buffer[PassSize + 1];
  // A reply that came just before the end can still be read; beyond the
  // buffer's limit nobody would read it.
  while (socket_ && !canceled_ && Untaken() < LineLimit) {
    const long n = ChannelRecv(buffer, PassSize);
    if (n <= 0) break;
    if (!AppendReceived(buffer, static_cast<std::size_t>(n))) break;
  }
  connected_ = false;
  RequestCloseSocket();
}

void TLinkcore::EndForLongLine() {
  lineTooLong_ = true;
  if (!connected_) return;
  connected_ = false;
  RequestCloseSocket();
}

void TLinkcore::RequestCloseSocket() {
  ReportStatus(4, SRequestCloseSocket);
  const bool wasConnected = connected_;
  connected_ = false;
  if (tls_) {
    // A session that ends in order says so (close_notify), without waiting.
    NoteTlsFailure();
    if (wasConnected) tls_->Shutdown();
    tls_.reset();
  }
  if (!socket_) return;
  const int result = socket_->Close();
  socket_.reset();
  // What was posted for the old socket is dropped unheard.
  socketToken_.reset();
  receiveHeld_ = false;
  readDropped_ = false;
  writeDropped_ = false;
  if (result != 0) {
    CheckError(platform::WsaEWouldBlock);
    return;
  }
  // The fresh socket comes first, so that a handler that connects again
  // gets a socket that stays.
  if (!shuttingDown_) socket_ = MakeSocket(false);
  if (!Destroying()) Fire(OnDisconnect, this);
}

// ------------------------------------------------------ host and connection

void TLinkcore::ResolveHost() {
  ReportStatus(8, SResolveHost);
  const uint32_t address = platform::InetAddr(Host);
  if (address != platform::InaddrNone) {
    remoteAddress_ = address;
    return;
  }
  remoteAddress_ = 0;
  TimerOn();
  lookupDone_ = false;
  hostLookup_->Start(Host, *notifyWindow_, WmLookup);
  StartWaitClock();
  bool overdue = false;
  do {
    overdue = WaitTurnOverdue();
  } while (!lookupDone_ && !timedOut_ && !canceled_ && !overdue);
  TimerOff();
  if (!lookupDone_) hostLookup_->Abort();
  if (timedOut_) throw ESockError(SLookupTimedOut);
  if (canceled_) throw ESockError(SLookupCanceled);
  if (!lookupDone_) throw ETimedOutError(OverdueText());
  if (!lastNotifyOk_) throw ESockError(SLookupFailed);
  remoteAddress_ = hostLookup_->Address();
  Fire(OnHostResolved, this);
}

void TLinkcore::Connect() {
  ReportStatus(8, SConnecting);
  canceled_ = false;
  if (connected_) throw ESockError(SAlreadyConnected);
  // Nothing of an earlier connection may be read as this one's.
  ClearReceiveBuffer();
  lineTooLong_ = false;
  connectFailure_.clear();
  int questions = 0;
  for (;;) {
    try {
      ResolveHost();
    } catch (const ETimedOutError&) {
      throw;
    } catch (const ESockError& error) {
      if (error.Message() == SLookupTimedOut || error.Message() == SLookupCanceled) throw;
      remoteAddress_ = 0;
      connectFailure_ = LookupFailureText();
    }
    if (remoteAddress_ != 0) break;
    // A dotted address that names no host (0.0.0.0).
    if (connectFailure_.empty()) connectFailure_ = "not a usable address: " + Host;
    if (questions > 0 || !OnInvalidHost) throw ESockError(SNullRemoteAddress);
    bool handled = false;
    OnInvalidHost(handled);
    if (!handled) throw ESockError(SNullRemoteAddress);
    ++questions;
  }
  remotePort_ = static_cast<uint16_t>(Port & 0xFFFF);
  // A bad time-out fails before the connect request, not after it.
  if (TimeOut < 0) throw ERangeError();
  lastNotifyOk_ = true;
  connectFailure_.clear();
  EnsureSocket();
  if (socket_->Connect(remoteAddress_, remotePort_) != 0) {
    try {
      CheckError(platform::WsaEWouldBlock);
    } catch (...) {
      connectFailure_ = ConnectTarget() + ": " + platform::SystemErrorText(socket_->ConnectError());
      AbandonSocket();
      throw;
    }
  }
  StartWaitClock();
  TimerOn();
  bool overdue = false;
  do {
    overdue = WaitTurnOverdue();
  } while (!connected_ && !timedOut_ && !canceled_ && lastNotifyOk_ && !overdue);
  TimerOff();
  if (connected_ && !timedOut_ && !canceled_ && lastNotifyOk_) {
    // The greeting's wait begins.
    StartWaitClock();
    return;
  }
  if (timedOut_)
    connectFailure_ = ConnectTarget() + ": no answer within " + std::to_string(TimeOut) + " ms";
  else if (overdue)
    // Unanswered within the wait limit: as much a failure to connect as a refusal.
    connectFailure_ = ConnectTarget() + ": no answer within " +
                      OverdueText().substr(OverdueText().rfind(" after ") + 7);
  else if (!canceled_)
    connectFailure_ =
        ConnectTarget() + ": " + platform::SystemErrorText(socket_ ? socket_->ConnectError() : 0);
  // The attempt may still be answered later: nothing of it may stay.
  AbandonSocket();
  Fire(OnConnectionFailed, this);
  if (timedOut_) throw ESockError(SConnectionTimedOut);
  if (canceled_) throw ESockError(SConnectionCanceled);
  if (overdue) throw ETimedOutError(OverdueText());
  throw ESockError(SConnectionFailed);
}

std::string TLinkcore::ConnectTarget() const {
  const std::string address = platform::DottedAddress(remoteAddress_);
  std::string target = "cannot connect to " + Host;
  if (Host != address) target += " (" + address + ")";
  return target + " port " + std::to_string(remotePort_);
}

std::string TLinkcore::LookupFailureText() const {
  if (Host.empty()) return "no host name given";
  std::string text = "host not found: " + Host;
  if (hostLookup_->NotFound() || hostLookup_->ErrorText().empty()) return text;
  // The name may exist; the lookup itself failed: say how.
  return text + " (" + hostLookup_->ErrorText() + ")";
}

void TLinkcore::AbandonSocket() {
  connected_ = false;
  tls_.reset();
  if (socket_) {
    socket_->Select(nullptr, 0, 0);
    socket_->Close();
    socket_.reset();
  }
  // What was posted for the old socket is dropped unheard.
  socketToken_.reset();
  receiveHeld_ = false;
  readDropped_ = false;
  writeDropped_ = false;
  if (!shuttingDown_) socket_ = MakeSocket(false);
}

// ---------------------------------------------------------------- the wait clock

void TLinkcore::StartWaitClock() noexcept {
  waitSince_ = std::chrono::steady_clock::now();
}

void TLinkcore::NoteSendProgress() noexcept {
  StartWaitClock();
  // What the socket holds still goes out after this; its going counts too.
  watchQueue_ = true;
  unacknowledged_ = std::numeric_limits<long>::max();
}

bool TLinkcore::WaitTurnOverdue() {
  platform::WaitTurn();
  if (WaitLimit == 0) return false;
  WatchUnacknowledged();
  return std::chrono::steady_clock::now() - waitSince_ >= std::chrono::milliseconds(WaitLimit);
}

void TLinkcore::WatchUnacknowledged() {
  if (!watchQueue_) return;
  // Looked at now and then, not at every turn: the clock may start that
  // much late, never early.
  const auto now = std::chrono::steady_clock::now();
  const auto every = std::min<std::chrono::milliseconds>(std::chrono::milliseconds(100),
                                                         std::chrono::milliseconds(WaitLimit / 10));
  if (now - queueSeen_ < every) return;
  queueSeen_ = now;
  const long unacknowledged = connected_ && socket_ ? socket_->Unacknowledged() : -1;
  if (unacknowledged < 0) {
    watchQueue_ = false;
    return;
  }
  if (unacknowledged < unacknowledged_) StartWaitClock();
  unacknowledged_ = unacknowledged;
  if (unacknowledged == 0) watchQueue_ = false;
}

std::string TLinkcore::OverdueText() const {
  std::string limit;
  if (WaitLimit % 1000 == 0)
    limit = std::to_string(WaitLimit / 1000) + (WaitLimit == 1000 ? " second" : " seconds");
  else
    limit = std::to_string(WaitLimit) + " milliseconds";
  return "Timed out waiting for the server after " + limit;
}

void TLinkcore::Disconnect() {
  ReportStatus(8, SDisconnecting);
  RequestCloseSocket();
  ClearReceiveBuffer();
}

// ------------------------------------------------------------------- TLS

bool TLinkcore::Secured() const noexcept {
  return connected_ && tls_ && tls_->Established();
}

std::string TLinkcore::TlsDescription() const {
  return Secured() ? tls_->Description() : std::string();
}

long TLinkcore::ChannelSend(const void* Bytes, std::size_t Count) {
  if (!tls_) return socket_->Send(Bytes, Count);
  const long n = tls_->Send(Bytes, Count);
  if (n < 0) NoteTlsFailure();
  return n;
}

long TLinkcore::ChannelRecv(void* Bytes, std::size_t Count) {
  if (!tls_) return socket_->Recv(Bytes, Count);
  const long n = tls_->Recv(Bytes, Count);
  if (n < 0) NoteTlsFailure();
  return n;
}

int TLinkcore::ChannelError() const noexcept {
  return tls_ ? tls_->LastError() : platform::LastSocketError();
}

void TLinkcore::NoteTlsFailure() {
  if (!tls_ || tls_->Status() != TlsChannel::State::Failed || !tlsFailure_.empty()) return;
  tlsFailure_ = tls_->FailureText();
  tlsCertificateRejected_ = tls_->CertificateRejected();
}

void TLinkcore::StartTls(const TlsSettings& Settings) {
  ReportStatus(8, SStartingTls);
  if (!connected_ || !socket_) throw EAbortError(SConnectionLost);
  if (tls_) throw ESockError(STlsAlreadyOn);
  // Whatever came in clear is not to be read as if it had come through TLS.
  ClearReceiveBuffer();
  tlsFailure_.clear();
  tlsCertificateRejected_ = false;
  // The whole handshake is one wait for the server, with one limit.
  StartWaitClock();
  tls_ = std::make_unique<TlsChannel>(*socket_, Settings);
  NoteTlsFailure();
  // The socket's notifications drive the handshake on (ReadToStream and
  // WriteFromStream hand them to the channel).
  bool overdue = false;
  while (tls_ && tls_->Status() == TlsChannel::State::Handshaking && connected_ && !canceled_ &&
         !overdue)
    overdue = WaitTurnOverdue();
  if (tls_ && tls_->Established() && connected_) {
    // The next reply's wait begins.
    StartWaitClock();
    return;
  }
  if (canceled_) throw EAbortError(STlsAborted);
  if (overdue && tls_ && tls_->Status() == TlsChannel::State::Handshaking)
    throw ETimedOutError(OverdueText());
  NoteTlsFailure();
  std::string failure = tlsFailure_;
  if (failure.empty()) failure = "The connection to " + Host + " ended during the TLS handshake";
  throw ETlsError(failure, tlsCertificateRejected_);
}

void TLinkcore::SendSecret(std::string_view Bytes) {
  ReportStatus(4, SSendingBuffer);
  if (!Secured()) throw ESockError(SSecretNeedsTls);
  if (canceled_) throw EAbortError(SSendAborted);
  StartWaitClock();
  // The channel takes new bytes once the socket has taken the earlier ones;
  // it then encrypts them at once, so no plain copy stays anywhere.
  while (tls_->Send(Bytes.data(), Bytes.size()) < 0) {
    NoteTlsFailure();
    if (tls_->LastError() != platform::WsaEWouldBlock) {
      if (connected_) DrainOnClose();
      throw EAbortError(SConnectionLost);
    }
    const bool overdue = WaitTurnOverdue();
    if (canceled_) {
      canceled_ = false;
      throw EAbortError(SSendAborted);
    }
    if (!Secured()) throw EAbortError(SConnectionLost);
    if (overdue) throw ETimedOutError(OverdueText());
  }
  // The reply's wait begins.
  NoteSendProgress();
}

void TLinkcore::Cancel() {
  ReportStatus(8, SCanceling);
  canceled_ = true;
}

void TLinkcore::CheckConnected() {
  int questions = 0;
  while (!connected_) {
    if (questions > 0 || !OnConnectionRequired) throw Exception(SNotConnected);
    bool handled = false;
    OnConnectionRequired(handled);
    if (!handled) throw Exception(SNotConnected);
    ++questions;
  }
}

void TLinkcore::TimerOn() {
  ReportStatus(8, STimerOn);
  timedOut_ = false;
  if (TimeOut < 0) throw ERangeError();
  timeOutTimer_->SetInterval(static_cast<uint32_t>(TimeOut));
  timeOutTimer_->SetEnabled(true);
}

void TLinkcore::TimerOff() {
  ReportStatus(8, STimerOff);
  timeOutTimer_->SetEnabled(false);
}

void TLinkcore::TimerTriggered() {
  ReportStatus(8, STimerTriggered);
  TimerOff();
  timedOut_ = true;
  StopActivity();
}

std::unique_ptr<platform::TcpSocket> TLinkcore::Accept() {
  while (!lookupDone_ && !canceled_)
    platform::WaitTurn();
  if (canceled_) throw ESockError(SAcceptingCanceled);
  if (!lastNotifyOk_) throw ESockError(SDataConnectionError);
  ReportStatus(4, SAccepting);
  uint32_t address = 0;
  uint16_t port = 0;
  auto accepted = socket_ ? socket_->Accept(address, port) : nullptr;
  if (accepted) {
    remoteAddress_ = address;
    remotePort_ = port;
  }
  if (canceled_) {
    canceled_ = false;
    throw EAbortError(SSendAborted);
  }
  return accepted;
}

// ------------------------------------------------------------- receive path

std::string_view TLinkcore::ReceiveBuffer() const noexcept {
  return receiveBuffer_.View().substr(static_cast<std::size_t>(receiveStart_));
}

void TLinkcore::ClearReceiveBuffer() noexcept {
  receiveBuffer_.SetSize(0);
  receiveStart_ = 0;
  receiveScanned_ = 0;
  lineEnd_ = -1;
  if (receiveHeld_) {
    receiveHeld_ = false;
    if (connected_) PostNotification(WmReceiveNext);
  }
}

int64_t TLinkcore::Untaken() const noexcept {
  return receiveBuffer_.Size() - receiveStart_;
}

bool TLinkcore::AppendReceived(const char* Bytes, std::size_t Count) {
  receiveBuffer_.Append(Bytes, static_cast<int64_t>(Count));
  const int64_t untaken = Untaken();
  if (untaken < LineLimit) return true;
  // Only a peer that sends more than a line's worth unread gets here. The
  // lines before an endless one stay readable, and the connection stays
  // until the reading reaches it; the endless one goes, and nothing more is
  // taken from the socket.
  const auto* begin = reinterpret_cast<const char*>(receiveBuffer_.Memory()) + receiveStart_;
  const void* lf = ::memrchr(begin, '\n', static_cast<std::size_t>(untaken));
  const int64_t partial = lf ? untaken - (static_cast<const char*>(lf) - begin) - 1 : untaken;
  if (partial < LineLimit) return true;
  receiveBuffer_.SetSize(receiveBuffer_.Size() - partial);
  receiveScanned_ = std::min(receiveScanned_, receiveBuffer_.Size());
  lineTooLong_ = true;
  return false;
}

void TLinkcore::ReadToStream() {
  if (canceled_) {
    if (socket_) socket_->Select(notifyWindow_.get(), WmSocket, 0);
    Fire(AbortHandler, this);
  }
  if (pumpBusy_) {
    readDropped_ = true;
    return;
  }
  PumpPass pass(*this);
  ReportStatus(8, SReadToStream);
  if (!socket_) return;
  // A buffer full of lines nobody has read yet takes no more: the rest waits
  // in the socket (and the peer) until ReadLn has made room. After a line
  // over the limit nothing more is taken at all.
  if (lineTooLong_) return;
  if (Untaken() >= LineLimit) {
    receiveHeld_ = true;
    return;
  }
  char buffer[PassSize + 1];
  const long n = ChannelRecv(buffer, PassSize);
  if (n < 0) {
    lastError_ = ChannelError();
    // Nothing waiting is no failure (nor is a TLS handshake going on).
    if (lastError_ == platform::WsaEWouldBlock) return;
    // A failed TLS channel has no socket error to tell; its text is kept.
    if (lastError_ != TlsChannel::TlsFailedCode)
      Fire(OnSocketError, this, static_cast<uint16_t>(lastError_),
           LookupErrorMessage(static_cast<uint16_t>(lastError_)));
    // A connection that cannot be read from is gone.
    if (connected_) DrainOnClose();
    return;
  }
  if (n == 0) {
    // The peer's end, seen by this pass before its close notification came.
    if (connected_) DrainOnClose();
    return;
  }
  if (!AppendReceived(buffer, static_cast<std::size_t>(n))) return;
  if (transferring_) {
    receiveProgress_ += n;
    Fire(OnPacketReceived, this);
  }
  if (n == PassSize) PostNotification(WmReceiveNext);
  pass.End();
  Fire(OnDataReceived, this);
}

bool TLinkcore::FindLineEnd() noexcept {
  const int64_t size = receiveBuffer_.Size();
  const int64_t from = std::max(receiveStart_, receiveScanned_);
  if (from >= size) return false;
  const auto* base = reinterpret_cast<const char*>(receiveBuffer_.Memory());
  const void* lf = std::memchr(base + from, '\n', static_cast<std::size_t>(size - from));
  if (!lf) {
    receiveScanned_ = size;
    return false;
  }
  lineEnd_ = static_cast<const char*>(lf) - base;
  receiveScanned_ = lineEnd_;
  return true;
}

std::string TLinkcore::TakeLine() {
  const auto* base = reinterpret_cast<const char*>(receiveBuffer_.Memory());
  std::string line(base + receiveStart_, static_cast<std::size_t>(lineEnd_ + 1 - receiveStart_));
  receiveStart_ = lineEnd_ + 1;
  receiveScanned_ = receiveStart_;
  lineEnd_ = -1;
  const int64_t size = receiveBuffer_.Size();
  if (receiveHeld_ && Untaken() < LineLimit) {
    // Room again for what the receive pass left in the socket.
    receiveHeld_ = false;
    if (connected_) PostNotification(WmReceiveNext);
  }
  if (receiveStart_ == size) {
    ClearReceiveBuffer();
  } else if (receiveStart_ >= CompactThreshold && receiveStart_ * 2 >= size) {
    receiveSpare_.SetSize(0);
    receiveSpare_.Append(base + receiveStart_, size - receiveStart_);
    receiveBuffer_.Swap(receiveSpare_);
    receiveSpare_.SetSize(0);
    receiveStart_ = 0;
    receiveScanned_ = 0;
  }
  return line;
}

std::string TLinkcore::ReadLn() {
  ReportStatus(8, SReadLn);
  // The wait clock runs on: the lines of one reply share one limit.
  bool found = FindLineEnd();
  while (!found && connected_ && !lineTooLong_) {
    const bool overdue = WaitTurnOverdue();
    if (canceled_) break;
    found = FindLineEnd();
    if (!found && overdue) throw ETimedOutError(OverdueText());
  }
  if (canceled_) throw EAbortError(SReadlnAborted);
  if (found && lineEnd_ + 1 - receiveStart_ > LineLimit) {
    // A line over the limit that came with its end.
    ClearReceiveBuffer();
    found = false;
    lineTooLong_ = true;
  }
  if (found) return TakeLine();
  if (!lineTooLong_) throw EAbortError(SConnectionLost);
  EndForLongLine();
  throw EAbortError(SLineTooLong);
}

std::string TLinkcore::TakeUnread() {
  std::string unread(ReceiveBuffer());
  ClearReceiveBuffer();
  if (lineTooLong_) {
    EndForLongLine();
    return unread;
  }
  // Inside a pass (a handler that sends) the socket is the pass's to read.
  if (!connected_ || !socket_ || pumpBusy_) return unread;
  char buffer[PassSize + 1];
  for (;;) {
    const long n = ChannelRecv(buffer, PassSize);
    if (n > 0) {
      unread.append(buffer, static_cast<std::size_t>(n));
      if (static_cast<int64_t>(unread.size()) < LineLimit) continue;
      // A peer that talks without end while nobody asks is broken.
      EndForLongLine();
      return unread;
    }
    if (n < 0) {
      lastError_ = ChannelError();
      if (lastError_ == platform::WsaEWouldBlock) return unread;
    }
    // The peer has ended the connection, or it failed: it is gone.
    connected_ = false;
    RequestCloseSocket();
    return unread;
  }
}

int16_t ParseReplyCode(const std::string& Line) {
  std::size_t digits = 0;
  while (digits < Line.size() && digits < 10 && Line[digits] >= '0' && Line[digits] <= '9')
    ++digits;
  if (digits == 0) return 0;
  int64_t value = std::stoll(Line.substr(0, digits));
  if (value > std::numeric_limits<int32_t>::max()) value = 0;
  if (value > std::numeric_limits<int16_t>::max()) throw ERangeError();
  return static_cast<int16_t>(value);
}

std::string TLinkcore::Transaction(const std::string& Command) {
  ReportStatus(8, STransaction);
  replyCode_ = 0;
  // Write stops at a NUL and after TextBufferSize characters. A command cut
  // there would go out without its line end: the server would wait for the
  // rest of it, and this side for a reply, and the next command would be
  // glued to it. Such a command is not sent at all.
  if (Command.size() + 2 > TextBufferSize || Command.find('\0') != std::string::npos)
    throw ESockError(SCommandNotWhole);
  Writeln(Command);
  return ReadReplyLine();
}

std::string TLinkcore::ReadReplyLine() {
  replyCode_ = 0;
  lastReply_ = ReadLn();
  if (lastReply_.empty()) return lastReply_;
  ReportStatus(1, lastReply_);
  replyCode_ = ParseReplyCode(lastReply_);
  return lastReply_;
}

// ---------------------------------------------------------------- send path

int64_t TLinkcore::UnsentCount() const noexcept {
  return sendSource_->Size() - sendOffset_;
}

void TLinkcore::DropUnsent() noexcept {
  sendQueue_.SetSize(0);
  sendSource_ = &sendQueue_;
  sendOffset_ = 0;
}

bool TLinkcore::SendWaitOver() const noexcept {
  return sendDone_ || canceled_ || sendFailed_ || !connected_;
}

bool TLinkcore::StartSending() {
  sendDone_ = false;
  sendFailed_ = false;
  StartWaitClock();
  PostNotification(WmSendNext);
  while (!SendWaitOver())
    if (WaitTurnOverdue() && !SendWaitOver()) return false;
  return true;
}

void TLinkcore::WriteFromStream() {
  if (pumpBusy_) {
    writeDropped_ = true;
    return;
  }
  PumpPass pass(*this);
  ReportStatus(8, SWriteFromStream);
  // Ciphertext that the socket could not take before goes first (this pass
  // may be the answer to the socket's write notification for it).
  if (tls_) tls_->Flush();
  const int64_t unsent = UnsentCount();
  if (unsent <= 0 || canceled_) return;
  if (!socket_) {
    sendFailed_ = true;
    return;
  }
  const int64_t count = std::min<int64_t>(unsent, PassSize);
  const long n = ChannelSend(sendSource_->Memory() + sendOffset_, static_cast<std::size_t>(count));
  if (n < 0) {
    lastError_ = ChannelError();
    // Would-block waits for the write notification; anything else is a lost connection.
    if (lastError_ == platform::WsaEWouldBlock) return;
    sendFailed_ = true;
    pass.End();
    if (connected_) DrainOnClose();
    return;
  }
  if (n > 0) NoteSendProgress();
  sendOffset_ += n;
  // Framed text counts its body only, as a stream sent alone does.
  if (progressFrom_ >= 0)
    sendProgress_ = std::clamp<int64_t>(sendOffset_ - progressFrom_, 0, sendTotal_);
  else
    sendProgress_ += n;
  if (sendOffset_ >= sendSource_->Size()) {
    DropUnsent();
    sendDone_ = true;
  } else {
    pass.End();
    PostNotification(WmSendNext);
  }
  if (transferring_) Fire(OnPacketSent, this);
}

void TLinkcore::SendBytes(const char* Bytes, std::size_t Count) {
  ReportStatus(4, SSendingBuffer);
  if (canceled_ || Count == 0) return;
  DropUnsent();
  sendQueue_.Append(Bytes, static_cast<int64_t>(Count));
  const bool inTime = StartSending();
  if (sendDone_ && !canceled_) return;
  // Unsent bytes of a broken-off send must never reach a later command.
  DropUnsent();
  if (canceled_) {
    canceled_ = false;
    throw EAbortError(SSendAborted);
  }
  if (!inTime) throw ETimedOutError(OverdueText());
  throw EAbortError(SConnectionLost);
}

void TLinkcore::SendBuffer(const void* Bytes, uint16_t Count) {
  const auto* bytes = static_cast<const char*>(Bytes);
  SendBytes(bytes, Count != 0 ? Count : std::strlen(bytes));
}

void TLinkcore::Write(const std::string& Text) {
  ReportStatus(8, SWrite);
  const std::size_t length = std::min({Text.find('\0'), Text.size(), TextBufferSize});
  SendBytes(Text.data(), length);
}

void TLinkcore::Writeln(const std::string& Text) {
  ReportStatus(8, SWriteln);
  Write(Text + "\r\n");
}

void TLinkcore::SendStream(TStream& Source) {
  transferring_ = true;
  std::exception_ptr failure;
  bool lost = false;
  bool overdue = false;
  try {
    ReportStatus(8, SSendStream);
    if (!canceled_) {
      Source.SetPosition(0);
      ReportStatus(8, SSendFile);
      sendProgress_ = 0;
      sendTotal_ = Source.Size();
      DropUnsent();
      if (sendTotal_ > 0) {
        // A memory stream is sent from where it lies; anything else is copied once.
        if (auto* memory = dynamic_cast<TMemoryStream*>(&Source))
          sendSource_ = memory;
        else
          sendQueue_.CopyFrom(Source, 0);
        overdue = !StartSending();
        lost = !sendDone_ && !canceled_;
        if (sendDone_) Source.SetPosition(Source.Size());
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  EndTransfer(failure, lost, overdue);
}

void TLinkcore::EndTransfer(std::exception_ptr failure, bool lost, bool overdue) {
  progressFrom_ = -1;
  DropUnsent();
  transferring_ = false;
  if (canceled_) {
    canceled_ = false;
    throw EAbortError(SSendAborted);
  }
  if (failure) std::rethrow_exception(failure);
  if (lost && overdue) throw ETimedOutError(OverdueText());
  if (lost) throw EAbortError(SConnectionLost);
}

void TLinkcore::SendFramed(std::string_view Before, TMemoryStream& Body, std::string_view After) {
  // A large body is not copied: it goes out from where it lies, between two
  // sends of its own.
  if (Body.Size() > JoinLimit) {
    SendBytes(Before.data(), Before.size());
    SendStream(Body);
    SendBytes(After.data(), After.size());
    return;
  }
  // Progress events for the body's bytes, as SendStream gives them; none
  // for an empty body, which it is not called for.
  transferring_ = Body.Size() > 0;
  std::exception_ptr failure;
  bool lost = false;
  bool overdue = false;
  try {
    ReportStatus(8, SSendStream);
    if (!canceled_) {
      sendProgress_ = 0;
      sendTotal_ = Body.Size();
      DropUnsent();
      sendQueue_.Reserve(static_cast<int64_t>(Before.size() + After.size()) + Body.Size());
      sendQueue_.Append(Before.data(), static_cast<int64_t>(Before.size()));
      sendQueue_.Append(Body.View().data(), Body.Size());
      sendQueue_.Append(After.data(), static_cast<int64_t>(After.size()));
      progressFrom_ = static_cast<int64_t>(Before.size());
      overdue = !StartSending();
      lost = !sendDone_ && !canceled_;
      if (sendDone_) Body.SetPosition(Body.Size());
    }
  } catch (...) {
    failure = std::current_exception();
  }
  EndTransfer(failure, lost, overdue);
}
