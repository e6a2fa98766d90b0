// TLS (OpenSSL 3) over one of our non-blocking sockets, through memory BIOs:
// OpenSSL never touches the socket, so no call here ever blocks. The channel
// offers the socket's own surface: Send and Recv with the socket's return
// values and error codes, driven by the socket's read and write
// notifications, which keep going to the socket's sink as before.
//
// What it assumes and checks (RFC 8314, RFC 7525, RFC 6125):
// - TLS 1.2 at least; no renegotiation; no compression.
// - Trust: the system's store (OpenSSL's default paths, so SSL_CERT_FILE and
//   SSL_CERT_DIR count as for every OpenSSL program), plus further anchors
//   given as PEM text (an account's own CA).
// - The certificate must be for the host as it was given: a name is matched
//   against the certificate's DNS names (and sent as SNI); a dotted IPv4
//   address against its IP addresses (and not sent as SNI, which takes names
//   only). Partial wildcards ("mx*.example.com") do not match.
// - Any failure ends the channel for good; FailureText says which check
//   failed, in words a user can act on.
//
// The handshake goes on inside Recv (and Handshake): Recv returns would-block
// while it runs, its first plain bytes once it is done. Send takes plain
// bytes only while the ciphertext of earlier ones has gone to the socket, so
// that a fast writer waits for a slow peer instead of filling the memory;
// ciphertext that the socket did not take goes out with the next Send,
// Recv or Flush, the last being the answer to a write notification.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace platform {
class TcpSocket;
}
struct x509_store_ctx_st;

struct TlsSettings {
  // The host the certificate must be for: a name or a dotted IPv4 address.
  std::string Host;
  // Further trust anchors as PEM text; empty for none.
  std::string ExtraAnchors;
};

class TlsChannel {
public:
  enum class State { Handshaking, Established, Failed };

  // The error code that LastError gives after a TLS failure (no socket code).
  static constexpr int TlsFailedCode = 40001;

  // Starts the handshake over a connected socket; the first flight goes out
  // at once. A channel that cannot even start is in the Failed state.
  TlsChannel(platform::TcpSocket& socket, const TlsSettings& settings);
  ~TlsChannel();
  TlsChannel(const TlsChannel&) = delete;
  TlsChannel& operator=(const TlsChannel&) = delete;

  // A step of the handshake with whatever the socket holds; the state after it.
  State Handshake();
  // As the socket's: bytes taken, or -1 with LastError (would-block included).
  long Send(const void* data, std::size_t count);
  // As the socket's: bytes read, 0 at the end of the connection (the peer's
  // close, with or without its close_notify), or -1 with LastError.
  long Recv(void* data, std::size_t count);
  // Hands waiting ciphertext to the socket; true when none is left.
  bool Flush();
  // Says close_notify, without waiting for the peer's; the channel is done.
  void Shutdown() noexcept;

  State Status() const noexcept { return state_; }
  bool Established() const noexcept { return state_ == State::Established; }
  int LastError() const noexcept { return lastError_; }
  // Why the channel failed; empty while it has not.
  const std::string& FailureText() const noexcept { return failure_; }
  // The failure was the peer's certificate (a fault that a retry meets again).
  bool CertificateRejected() const noexcept { return certificateRejected_; }
  // "TLSv1.3 (TLS_AES_256_GCM_SHA384)", once established.
  std::string Description() const;

  // Checks PEM text of trust anchors: empty when it holds at least one
  // certificate and nothing else that fails to read, else what is wrong.
  static std::string CheckAnchors(const std::string& pem);

private:
  struct Tls;
  // Moves bytes from the socket into OpenSSL: true when some came.
  bool Pull();
  void Fail(std::string text);
  void FailFromOpenSsl(int result);
  std::string VerificationText() const;
  // OpenSSL's verification callback: notes the first check that failed.
  static int OnVerify(int preverifyOk, x509_store_ctx_st* context);

  platform::TcpSocket& socket_;
  std::string host_;
  std::unique_ptr<Tls> tls_;
  State state_ = State::Handshaking;
  int lastError_ = 0;
  std::string failure_;
  bool certificateRejected_ = false;
  bool peerClosed_ = false;
  bool sawFirstByte_ = false;
  bool firstByteNotTls_ = false;
  // Ciphertext taken from OpenSSL that the socket has not taken yet.
  std::vector<char> out_;
  std::size_t outBegin_ = 0;

  // The first certificate check that failed, as the verify callback saw it.
  struct Rejection {
    int error = 0;
    int depth = 0;
    std::string subject;
    std::string names;
    std::string notAfter;
    std::string issuer;
  } rejection_;
};
