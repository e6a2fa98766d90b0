// TLinkcore: the TCP client component beneath the SMTP client, and
// TThreadTimer, the timer that bounds its lookup and connect waits.
//
// Everything runs on the GUI thread. The socket never blocks: every operation
// that needs the network waits in turns of the message loop (platform
// WaitTurn) until a flag that notification handling sets tells it to stop.
// Socket notifications, lookup answers and the component's own send and
// receive continuations all arrive as numbered messages at the component's
// notification sink and are handled by DispatchNotification.
//
// A connection that is lost (the peer closed or reset it, or a send or
// receive failed hard) is closed at once, Connected() turns false, and every
// wait on it ends with EAbortError "Connection lost"; nothing waits for ever
// on a dead socket. Bytes that arrived before the peer's end stay readable
// until the next Connect, which always starts with an empty receive buffer;
// notifications of an ended connection are dropped unheard.
//
// A connect that fails, times out or is cancelled leaves no socket behind:
// the attempt's socket is closed and the next Connect starts on a fresh one,
// so a late answer to an abandoned attempt can never connect the component.
// The detailed reason of the last failed attempt (host and port, and the
// system's reason) is kept in ConnectFailure(); the exception keeps its text.
//
// WaitLimit bounds every wait for the server (lookup, connect, greeting, a
// whole reply) with one clock: it starts when the wait starts and starts
// again whenever the peer takes bytes of ours (handed to the socket, and
// acknowledged from the socket's queue), so that a slow but steady upload
// is never cut; bytes received count for nothing until the line is whole.
// Every wait goes through WaitTurnOverdue, a handshake's wait included.
//
// A received line may hold at most LineLimit bytes. A longer one ends the
// connection (EAbortError "Reply line too long" once the lines before it are
// read), and the receive buffer never holds much more than LineLimit bytes:
// while it is full of lines nobody reads, the receive pass leaves the rest
// in the socket. Host texts of any length go to the lookup
// whole. Transaction refuses a command that Write would cut short (at a NUL
// or its length limit), since it would go out without its line end.
//
// StartTls puts a TLS channel (TlsChannel) between the component and its
// socket: from the end of the handshake on, every byte in and out passes
// through it, and the line and stream operations stay as they are. The
// handshake is a wait like the others (Cancel ends it); a failed one leaves
// the connection to be dropped, and the channel goes with the socket.
#pragma once

#include "platform/Classes.h"
#include "platform/Exceptions.h"
#include "platform/Streams.h"
#include "platform/StringList.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace platform {
class HostLookup;
class IntervalTimer;
class NotificationSink;
class TcpSocket;
} // namespace platform
class TlsChannel;
struct TlsSettings;

class ESockError : public Exception {
public:
  using Exception::Exception;
};

// A wait ended by Cancel, or a connection lost or ended for a line over the
// limit or a failed TLS handshake.
class EAbortError : public ESockError {
public:
  using ESockError::ESockError;
};

// The TLS handshake failed: the text says why, and which check the server's
// certificate failed when it was that.
class ETlsError : public EAbortError {
public:
  ETlsError(std::string text, bool certificateRejected)
      : EAbortError(std::move(text)), certificateRejected_(certificateRejected) {}
  bool CertificateRejected() const noexcept { return certificateRejected_; }

private:
  bool certificateRejected_;
};

// A wait for the server that outlasted WaitLimit. The connection may still
// deliver the late answer: the caller drops it before using it again.
class ETimedOutError : public EAbortError {
public:
  using EAbortError::EAbortError;
};

using TOnStatus = std::function<void(TComponent* Sender, const std::string& Status)>;
using TOnHostResolved = std::function<void(TComponent* Sender)>;
using THandlerEvent = std::function<void(bool& Handled)>;
using TOnSocketError =
    std::function<void(TObject* Sender, uint16_t ErrorCode, const std::string& ErrorText)>;

// The number formed by the leading decimal digits of a reply line (at most
// 10 of them); 0 when there are none or they exceed 32 bits. A number above
// 32767 raises ERangeError.
int16_t ParseReplyCode(const std::string& Line);

// The Number-th piece of Text cut at Delimiter, counted from 1.
std::string ExtractField(const std::string& Text, char Delimiter, int32_t Number);

// A timer component: OnTimer fires every Interval milliseconds while Enabled,
// Interval is not 0 and OnTimer is set. An exception escaping OnTimer goes to
// the application's exception handling.
class TThreadTimer : public TComponent {
public:
  explicit TThreadTimer(TComponent* Owner);
  ~TThreadTimer() override;

  bool Enabled() const noexcept { return enabled_; }
  uint32_t Interval() const noexcept { return interval_; }
  const TNotifyEvent& OnTimer() const noexcept { return onTimer_; }

  // Setting the value it already has changes nothing (the period runs on);
  // setting OnTimer always restarts. "No Timer" when the platform can't run it.
  void SetEnabled(bool value);
  void SetInterval(uint32_t value);
  void SetOnTimer(TNotifyEvent value);

private:
  void UpdateTimer();
  void Tick();

  uint32_t interval_ = 1000;
  TNotifyEvent onTimer_;
  bool enabled_ = true;
  std::unique_ptr<platform::IntervalTimer> timerWindow_;
};

class TLinkcore : public TComponent {
public:
  // Message numbers of the notification sink.
  static constexpr uint32_t WmSocket = 1125;
  static constexpr uint32_t WmLookup = 1126;
  static constexpr uint32_t WmSendNext = 1127;
  static constexpr uint32_t WmReceiveNext = 1128;
  // The most bytes one send or receive pass moves.
  static constexpr int PassSize = 16383;
  // The most characters Write sends.
  static constexpr std::size_t TextBufferSize = 16385;
  // The longest line ReadLn returns, its LF included (RFC 5321 allows 512).
  static constexpr int64_t LineLimit = 64 * 1024;

  // Raises ESockError "Initializaton of windows sockets failed" when the
  // socket cannot be made.
  explicit TLinkcore(TComponent* Owner);
  ~TLinkcore() override;

  virtual std::unique_ptr<platform::TcpSocket> Accept();
  virtual void Connect();
  virtual void Disconnect();
  virtual std::string Transaction(const std::string& Command);
  virtual void StopActivity();

  void Cancel();
  void CheckConnected();

  void Write(const std::string& Text);
  void Writeln(const std::string& Text);
  // Count 0 sends the bytes up to their terminating NUL.
  void SendBuffer(const void* Bytes, uint16_t Count);
  std::string ReadLn();
  void SendStream(TStream& Source);

  void ReportStatus(uint8_t Level, const std::string& Text);
  std::string CheckError(uint16_t ExpectedCode);
  std::string LookupErrorMessage(uint16_t Code);
  void RequestCloseSocket();
  void DispatchNotification(uint32_t Message, uint32_t Param);

  bool Connected() const noexcept { return connected_; }
  // The connection runs through an established TLS channel.
  bool Secured() const noexcept;
  // The TLS version and cipher of the connection ("TLSv1.3 (...)"); empty without TLS.
  std::string TlsDescription() const;
  bool Canceled() const noexcept { return canceled_; }
  bool TimedOut() const noexcept { return timedOut_; }
  bool LastNotifyOk() const noexcept { return lastNotifyOk_; }
  int16_t ReplyCode() const noexcept { return replyCode_; }
  const std::string& LastReply() const noexcept { return lastReply_; }
  // Counters of the stream that SendStream sends (64-bit: a message may be large).
  int64_t SendProgress() const noexcept { return sendProgress_; }
  int64_t SendTotal() const noexcept { return sendTotal_; }
  int64_t ReceiveProgress() const noexcept { return receiveProgress_; }
  int32_t LastError() const noexcept { return lastError_; }
  const std::string& LastStatus() const noexcept { return lastStatus_; }
  const TStringList& SocketInfo() const noexcept { return socketInfo_; }
  // Received bytes that no ReadLn has taken yet.
  std::string_view ReceiveBuffer() const noexcept;
  // What failed the last Connect before a connection was made, in words a
  // person can act on ("cannot connect to 127.0.0.1 port 2699: connection
  // refused", "host not found: mail.example.invalid"); empty after a
  // success, and when the attempt was cancelled or outlasted WaitLimit.
  const std::string& ConnectFailure() const noexcept { return connectFailure_; }
  // The text of ETimedOutError: "Timed out waiting for the server after 300 seconds".
  std::string OverdueText() const;

  // How many components use the socket library now.
  static int SocketUsers() noexcept;

  // Published properties: plain fields.
  std::string Host;
  int32_t Port = 0;
  int32_t TimeOut = 0;
  int32_t ReportLevel = 0;
  // The limit on each wait for the server, in milliseconds; 0: none (see above).
  uint32_t WaitLimit = 0;

  // Published events.
  TNotifyEvent OnDisconnect;
  TNotifyEvent OnConnect;
  THandlerEvent OnInvalidHost;
  TOnHostResolved OnHostResolved;
  TOnStatus OnStatus;
  TNotifyEvent OnConnectionFailed;

  // Events that descendants publish.
  TNotifyEvent OnPacketSent;
  THandlerEvent OnConnectionRequired;

  // Further events.
  TNotifyEvent OnDataReceived;
  TNotifyEvent OnAcceptReady;
  TOnSocketError OnSocketError;
  TNotifyEvent OnPacketReceived;
  // Called by a read notification that arrives while Canceled is set.
  TNotifyEvent AbortHandler;

protected:
  // The start of destruction: reports "Destroy", marks the component as being
  // destroyed, stops its activity (the most-derived StopActivity) and cancels.
  // The most-derived destructor calls it first; later calls do nothing.
  void BeginDestroy() noexcept;

  void ClearCanceled() noexcept { canceled_ = false; }
  // A connection that fails before its connect begins has no connect failure.
  void ForgetConnectFailure() noexcept { connectFailure_.clear(); }
  void ClearReceiveBuffer() noexcept;

  // Sends the bytes whole, whatever their length and content, and waits
  // until they have gone out; progress is not counted.
  void SendBytes(const char* Bytes, std::size_t Count);
  // Sends Before, Body and After as one text, in as few writes as the socket
  // takes; progress counts Body's bytes, as SendStream does for Body alone.
  // A body over JoinLimit goes out in sends of its own, never copied.
  // (The caller that needs a moment between body and end sends them apart.)
  void SendFramed(std::string_view Before, TMemoryStream& Body, std::string_view After);
  static constexpr int64_t JoinLimit = 1 << 20;
  // Reads a reply line as Transaction does for its command: ReplyCode and
  // LastReply tell it afterwards, and the status reports it.
  std::string ReadReplyLine();

  // For an idle connection, between two exchanges: takes, without waiting,
  // everything the peer has sent that nobody read (the receive buffer and
  // what waits on the socket) and returns it, so that it cannot be taken for
  // the reply to the next command. A connection found ended meanwhile is
  // closed (Connected() is false afterwards); so is one that sent more than
  // LineLimit bytes unasked.
  std::string TakeUnread();

  // Starts TLS on the connection and waits until the handshake is done and
  // the server's certificate verified for Settings.Host. What was received
  // before is dropped. Fails with ETlsError (the connection is then unusable
  // and must be dropped), EAbortError on Cancel or a lost connection.
  void StartTls(const TlsSettings& Settings);
  // Sends bytes that hold a secret straight into the TLS channel: they pass
  // through no buffer of the component, and never go out without TLS
  // (ESockError then, before anything is sent).
  void SendSecret(std::string_view Bytes);
  // The waits for the server. A wait begins its clock; then each turn
  // processes messages once and tells whether WaitLimit has passed since
  // the clock began or the peer last took bytes of ours.
  void StartWaitClock() noexcept;
  bool WaitTurnOverdue();

  void ResolveHost();
  void TimerOn();
  void TimerOff();
  void TimerTriggered();
  void ReadToStream();
  void WriteFromStream();

private:
  class PumpPass;

  void InitializeWinsock();
  std::unique_ptr<platform::TcpSocket> MakeSocket(bool resetOnClose);
  void EnsureSocket();
  void PostNotification(uint32_t Message);
  void HandleSocketNotification(uint32_t Kind);
  // The connection has ended (or must end): takes in what still waits on the
  // socket, as far as the buffer's limit allows, and closes it.
  void DrainOnClose();
  void EndForLongLine();

  // False when WaitLimit passed before the bytes had gone out.
  bool StartSending();
  bool SendWaitOver() const noexcept;
  void DropUnsent() noexcept;
  // The end of a stream's transfer, however it went: the queue emptied, then
  // the failure that ended it raised (a cancel, an error, a lost connection).
  void EndTransfer(std::exception_ptr failure, bool lost, bool overdue);
  int64_t UnsentCount() const noexcept;
  int64_t Untaken() const noexcept;
  // False when the bytes made a line too long; the connection is ended then.
  bool AppendReceived(const char* Bytes, std::size_t Count);
  bool FindLineEnd() noexcept;
  std::string TakeLine();
  // The socket's Send and Recv, through the TLS channel when there is one.
  long ChannelSend(const void* Bytes, std::size_t Count);
  long ChannelRecv(void* Bytes, std::size_t Count);
  // The code of the last failed ChannelSend or ChannelRecv.
  int ChannelError() const noexcept;
  void NoteTlsFailure();
  // Bytes of ours went out: progress for the wait clock.
  void NoteSendProgress() noexcept;
  // Restarts the wait clock when the socket's queue of unacknowledged bytes
  // has shrunk since it was last looked at.
  void WatchUnacknowledged();
  // Closes the socket of a connect attempt that failed, without a word to
  // anyone, and makes a fresh one.
  void AbandonSocket();
  std::string LookupFailureText() const;
  std::string ConnectTarget() const;

  bool connected_ = false;
  bool canceled_ = false;
  bool shuttingDown_ = false;
  bool transferring_ = false;
  bool pumpBusy_ = false;
  bool readDropped_ = false;
  bool writeDropped_ = false;
  bool lastNotifyOk_ = false;
  bool timedOut_ = false;
  bool lookupDone_ = false;
  bool sendDone_ = false;
  bool sendFailed_ = false;
  bool socketUser_ = false;
  // A receive pass left bytes in the socket because the buffer was full.
  bool receiveHeld_ = false;
  // The connection was ended for a line over LineLimit.
  bool lineTooLong_ = false;

  int32_t lastError_ = 0;
  int16_t replyCode_ = 0;
  int64_t sendProgress_ = 0;
  int64_t sendTotal_ = 0;
  int64_t receiveProgress_ = 0;
  std::string lastStatus_;
  std::string lastReply_;
  TStringList socketInfo_;

  uint32_t remoteAddress_ = 0; // network byte order
  uint16_t remotePort_ = 0;

  std::unique_ptr<platform::NotificationSink> notifyWindow_;
  std::unique_ptr<platform::HostLookup> hostLookup_;
  std::unique_ptr<TThreadTimer> timeOutTimer_;
  std::unique_ptr<platform::TcpSocket> socket_;
  // Between the component and socket_ once StartTls has begun; goes with it.
  std::unique_ptr<TlsChannel> tls_;
  // Why the channel failed, kept when the channel has gone with its socket.
  std::string tlsFailure_;
  bool tlsCertificateRejected_ = false;
  // Continuations posted for one socket die with it.
  std::shared_ptr<const int> socketToken_;
  std::string connectFailure_;

  // The wait clock, and what the socket's queue held when last looked at.
  std::chrono::steady_clock::time_point waitSince_{};
  std::chrono::steady_clock::time_point queueSeen_{};
  bool watchQueue_ = false;
  long unacknowledged_ = 0;

  // Bytes to send: sendSource_ is sendQueue_ or, during SendStream, the
  // caller's memory stream; sendOffset_ counts what has gone out already.
  TMemoryStream sendQueue_;
  TMemoryStream* sendSource_ = &sendQueue_;
  int64_t sendOffset_ = 0;
  // Where the body of a framed text begins in sendQueue_; -1 otherwise.
  int64_t progressFrom_ = -1;

  // Received bytes from receiveStart_ on are untaken; the LF search has
  // already looked at everything before receiveScanned_.
  TMemoryStream receiveBuffer_;
  TMemoryStream receiveSpare_;
  int64_t receiveStart_ = 0;
  int64_t receiveScanned_ = 0;
  int64_t lineEnd_ = -1;
};
