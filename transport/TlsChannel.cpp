// TlsChannel: OpenSSL's client side over two memory BIOs. Received
// ciphertext is written into the read BIO as the socket hands it over;
// ciphertext that OpenSSL produces is taken from the write BIO and given to
// the socket, as far as the socket takes it. See TlsChannel.h.
#include "transport/TlsChannel.h"

#include "platform/Sockets.h"
#include "transport/KVConst.h"

#include <algorithm>
#include <arpa/inet.h>
#include <climits>
#include <ctime>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace {

// Where a channel keeps itself in its SSL object, for the verify callback.
int ChannelIndex() {
  // The index is taken once, on the first call, and is then shared by every channel. The
  // constructor stores the channel under it and OnVerify reads it back, so both must use this same
  // index.
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Only a dotted IPv4 literal gives 1 here. An IPv6 literal or a name takes the host-name path in
// the constructor.
bool IsIpv4Address(const std::string& host) {
  in_addr address{};
  return ::inet_pton(AF_INET, host.c_str(), &address) == 1;
}

std::string CommonName(const X509_NAME* name) {
  if (!name) return {};
  // Only the first commonName entry counts (searching from -1 starts at the beginning).
  // ASN1_STRING_to_UTF8 allocates the text, which is freed once it has been copied into the
  // result.
  const int at = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (at < 0) return {};
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
  unsigned char* text = nullptr;
  const int length = ASN1_STRING_to_UTF8(&text, data);
  if (length < 0) return {};
  std::string result(reinterpret_cast<char*>(text), static_cast<std::size_t>(length));
  OPENSSL_free(text);
  return result;
}

// The names a certificate is for: its DNS names and IP addresses, or its
// common name when it lists none.
std::string NamesOf(X509* certificate) {
  std::string names;
  const auto add = [&names](const std::string& name) {
    if (!names.empty()) names += ", ";
    names += name;
  };
  auto* alternatives = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  // The loop guard covers a certificate with no subjectAltName extension, where X509_get_ext_d2i
  // gives null.
  for (int i = 0; alternatives && i < sk_GENERAL_NAME_num(alternatives); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(alternatives, i);
    if (name->type == GEN_DNS) {
      const ASN1_IA5STRING* dns = name->d.dNSName;
      add(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                      static_cast<std::size_t>(ASN1_STRING_length(dns))));
    } else if (name->type == GEN_IPADD && ASN1_STRING_length(name->d.iPAddress) == 4) {
      const unsigned char* ip = ASN1_STRING_get0_data(name->d.iPAddress);
      add(std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
          std::to_string(ip[3]));
    }
  }
  GENERAL_NAMES_free(alternatives);
  // The common name is the fallback only when no DNS or IPv4 entry was collected. The result is
  // "no name" when neither exists.
  if (names.empty()) names = CommonName(X509_get_subject_name(certificate));
  return names.empty() ? "no name" : names;
}

std::string DateText(const ASN1_TIME* time) {
  std::tm tm{};
  // The text has the form "YYYY-MM-DD HH:MM UTC", or "an unknown date" when the time is missing or
  // cannot be converted.
  if (!time || ASN1_TIME_to_tm(time, &tm) != 1) return "an unknown date";
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &tm);
  return text;
}

// The reason of OpenSSL's first queued error, in words; the queue is emptied.
std::string OpenSslReason() {
  // The earliest queued error gives the reason, and the rest are discarded. This keeps stale
  // errors from colouring the next failure, since every OpenSSL call here starts from an empty
  // queue.
  const unsigned long error = ERR_get_error();
  ERR_clear_error();
  if (error == 0) return "no reason given";
  switch (ERR_GET_REASON(error)) {
  case SSL_R_UNSUPPORTED_PROTOCOL:
  case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
    return "no common TLS version (TLS 1.2 or later is required)";
  case SSL_R_WRONG_VERSION_NUMBER:
    return "the answer is not TLS";
  default:
    break;
  }
  const char* reason = ERR_reason_error_string(error);
  return reason ? reason : "error " + std::to_string(error);
}

} // namespace

// Once SSL_set_bio has run, the two BIOs belong to ssl, so SSL_free releases them. Freeing null
// pointers here is a no-op, which covers a constructor that stopped early.
struct TlsChannel::Tls {
  SSL_CTX* context = nullptr;
  SSL* ssl = nullptr;
  BIO* in = nullptr;  // owned by ssl
  BIO* out = nullptr; // owned by ssl
  ~Tls() {
    SSL_free(ssl);
    SSL_CTX_free(context);
  }
};

// Setup failures do not throw. Each one records its text through Fail and leaves the channel
// Failed, and the caller checks the state. On success the handshake starts at once, so the
// ClientHello may already be sent when construction returns.
TlsChannel::TlsChannel(platform::TcpSocket& socket, const TlsSettings& settings)
    : socket_(socket), host_(settings.Host), tls_(std::make_unique<Tls>()) {
  ERR_clear_error();
  if (host_.empty()) {
    Fail("No host name to check the server's certificate against");
    return;
  }
  tls_->context = SSL_CTX_new(TLS_client_method());
  if (!tls_->context) {
    Fail("TLS cannot start: " + OpenSslReason());
    return;
  }
  SSL_CTX* context = tls_->context;
  // TLS 1.2 is the lowest version allowed. Renegotiation and compression are switched off.
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  // OnVerify only records details and never changes the verdict. With SSL_VERIFY_PEER, a
  // certificate that fails verification aborts the handshake.
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, &TlsChannel::OnVerify);
  // The system's store; SSL_CERT_FILE and SSL_CERT_DIR take its place when set.
  SSL_CTX_set_default_verify_paths(context);
  // A missing system store may leave errors queued. They are cleared so they cannot become the
  // reason for a later, unrelated failure.
  ERR_clear_error();
  if (!settings.ExtraAnchors.empty()) {
    // CheckAnchors runs first, so text that is unreadable or holds no certificate is refused
    // before anything reaches the store. Entries without a certificate (a key, a CRL) are skipped
    // when adding.
    if (const std::string fault = CheckAnchors(settings.ExtraAnchors); !fault.empty()) {
      Fail("The extra trust anchors cannot be used: " + fault);
      return;
    }
    BIO* pem = BIO_new_mem_buf(settings.ExtraAnchors.data(),
                               static_cast<int>(settings.ExtraAnchors.size()));
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(pem, nullptr, nullptr, nullptr);
    X509_STORE* store = SSL_CTX_get_cert_store(context);
    for (int i = 0; infos && i < sk_X509_INFO_num(infos); ++i)
      if (X509* certificate = sk_X509_INFO_value(infos, i)->x509)
        X509_STORE_add_cert(store, certificate); // one already there is no fault
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    BIO_free(pem);
    ERR_clear_error();
  }

  tls_->ssl = SSL_new(context);
  if (!tls_->ssl) {
    Fail("TLS cannot start: " + OpenSslReason());
    return;
  }
  SSL* ssl = tls_->ssl;
  // This must come before the handshake, because OnVerify finds the channel through it while
  // verifying the chain.
  SSL_set_ex_data(ssl, ChannelIndex(), this);
  X509_VERIFY_PARAM* parameters = SSL_get0_param(ssl);
  // A wildcard must be a whole label: "*.example.com" can match, "w*.example.com" never does.
  X509_VERIFY_PARAM_set_hostflags(parameters, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  bool named = false;
  // An IPv4 literal is checked against the certificate's IP entries and sends no SNI, since SNI
  // carries only names. A name is set both for the check and as SNI, and both calls must succeed.
  if (IsIpv4Address(host_)) {
    named = X509_VERIFY_PARAM_set1_ip_asc(parameters, host_.c_str()) == 1;
  } else {
    named =
        SSL_set1_host(ssl, host_.c_str()) == 1 && SSL_set_tlsext_host_name(ssl, host_.c_str()) == 1;
  }
  if (!named) {
    Fail("Cannot check a certificate for the host name " + host_);
    return;
  }
  tls_->in = BIO_new(BIO_s_mem());
  tls_->out = BIO_new(BIO_s_mem());
  if (!tls_->in || !tls_->out) {
    BIO_free(tls_->in);
    BIO_free(tls_->out);
    tls_->in = tls_->out = nullptr;
    Fail("TLS cannot start: out of memory");
    return;
  }
  // An empty read BIO means "more to come", never the end.
  BIO_set_mem_eof_return(tls_->in, -1);
  // From here on the BIOs are owned by ssl. Pull feeds ciphertext into in, and Flush hands what
  // appears in out to the socket.
  SSL_set_bio(ssl, tls_->in, tls_->out);
  SSL_set_connect_state(ssl);
  Handshake();
}

TlsChannel::~TlsChannel() = default;

// The first non-empty failure text is kept, and later calls change nothing. A real socket error
// code already in lastError_ survives; only none or would-block is replaced by TlsFailedCode.
void TlsChannel::Fail(std::string text) {
  if (state_ == State::Failed && !failure_.empty()) return;
  state_ = State::Failed;
  failure_ = std::move(text);
  if (lastError_ == 0 || lastError_ == platform::WsaEWouldBlock) lastError_ = TlsFailedCode;
}

// One socket read of up to 16384 bytes goes into the read BIO. The result is true only when bytes
// arrived. False covers three cases: would-block, the peer's close (peerClosed_ set) and a hard
// error (the channel fails).
bool TlsChannel::Pull() {
  char buffer[16384];
  const long n = socket_.Recv(buffer, sizeof buffer);
  if (n > 0) {
    // Only the very first received byte is judged. FailFromOpenSsl uses it to tell a server
    // answering in plain text from a broken handshake.
    if (!sawFirstByte_) {
      sawFirstByte_ = true;
      // Every TLS record from a server starts as a handshake or an alert.
      firstByteNotTls_ = buffer[0] != 0x16 && buffer[0] != 0x15;
    }
    BIO_write(tls_->in, buffer, static_cast<int>(n));
    return true;
  }
  if (n == 0) {
    peerClosed_ = true;
    return false;
  }
  const int code = platform::LastSocketError();
  if (code == platform::WsaEWouldBlock) return false;
  lastError_ = code;
  const char* text = KVConst::SocketErrorText(code);
  Fail("The connection to " + host_ +
       " failed: " + (text ? std::to_string(code) + ":" + text : "error " + std::to_string(code)));
  return false;
}

// out_ holds ciphertext already taken from the write BIO, and outBegin_ marks how much of it the
// socket has accepted. When out_ is used up it is refilled from the BIO. The result is true once
// nothing is pending, and false when the socket would block or fails. Bytes left over wait in out_
// for the next call.
bool TlsChannel::Flush() {
  // The constructor stopped before the BIOs existed, so there is nothing to send.
  if (!tls_->out) return true;
  for (;;) {
    if (outBegin_ == out_.size()) {
      out_.clear();
      outBegin_ = 0;
      const std::size_t pending = BIO_ctrl_pending(tls_->out);
      if (pending == 0) return true;
      out_.resize(std::min<std::size_t>(pending, INT_MAX));
      const int n = BIO_read(tls_->out, out_.data(), static_cast<int>(out_.size()));
      out_.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
      if (n <= 0) return true;
    }
    const long n = socket_.Send(out_.data() + outBegin_, out_.size() - outBegin_);
    if (n < 0) {
      const int code = platform::LastSocketError();
      if (code == platform::WsaEWouldBlock) return false;
      lastError_ = code;
      const char* text = KVConst::SocketErrorText(code);
      Fail("The connection to " + host_ + " failed: " +
           (text ? std::to_string(code) + ":" + text : "error " + std::to_string(code)));
      return false;
    }
    outBegin_ += static_cast<std::size_t>(n);
  }
}

// Each step of SSL_do_handshake may produce output (flushed) or need input (pulled). The loop goes
// on while new bytes arrive. It returns Handshaking when the socket has nothing yet, so the caller
// can retry after the next read notification through Recv.
TlsChannel::State TlsChannel::Handshake() {
  while (state_ == State::Handshaking) {
    ERR_clear_error();
    const int result = SSL_do_handshake(tls_->ssl);
    if (result == 1) {
      Flush();
      // A failed final flush has already made the state Failed, and that is kept.
      if (state_ == State::Handshaking) state_ = State::Established;
      break;
    }
    const int error = SSL_get_error(tls_->ssl, result);
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
      FailFromOpenSsl(result);
      break;
    }
    Flush();
    // A state change means the flush failed, and the loop ends on its condition. Fresh bytes mean
    // another step. Without either, the wait goes back to the caller unless the peer has closed.
    if (state_ != State::Handshaking || Pull()) continue;
    if (peerClosed_) Fail("The connection to " + host_ + " closed during the TLS handshake");
    break;
  }
  return state_;
}

// The checks run in order of precedence. A failed certificate check is named first, because
// OpenSSL's own reason for it is generic. A plain-text answer comes next, then a bare end of
// connection, and finally OpenSSL's reason. If the flush hits a socket error, that text wins,
// since Fail keeps the first one.
void TlsChannel::FailFromOpenSsl(int result) {
  // The alert that tells the peer why goes out where the socket takes it.
  const bool handshaking = state_ == State::Handshaking;
  const long verification = SSL_get_verify_result(tls_->ssl);
  const int error = SSL_get_error(tls_->ssl, result);
  Flush();
  if (handshaking && verification != X509_V_OK) {
    ERR_clear_error();
    certificateRejected_ = true;
    Fail(VerificationText());
    return;
  }
  if (handshaking && firstByteNotTls_) {
    ERR_clear_error();
    Fail(host_ + " answered with plain text where the TLS handshake should begin");
    return;
  }
  if (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
    Fail("The connection to " + host_ + " ended during the TLS " +
         (handshaking ? "handshake" : "session"));
    return;
  }
  Fail(std::string(handshaking ? "TLS handshake with " : "TLS session with ") + host_ +
       " failed: " + OpenSslReason());
}

// This works like a non-blocking socket recv. The result is the count of plain bytes, 0 after the
// peer's close, or -1 with lastError_ set, where would-block means "not yet". An unfinished
// handshake is driven first.
long TlsChannel::Recv(void* data, std::size_t count) {
  if (state_ == State::Handshaking) Handshake();
  if (state_ == State::Failed) return -1;
  if (state_ == State::Handshaking) {
    lastError_ = platform::WsaEWouldBlock;
    return -1;
  }
  auto* bytes = static_cast<char*>(data);
  std::size_t filled = 0;
  // As much plain text as OpenSSL can decrypt is gathered, and more ciphertext is pulled whenever
  // it runs dry. Bytes already gathered are returned even when a failure follows; the failure
  // shows on the next call.
  while (filled < count && state_ == State::Established) {
    ERR_clear_error();
    const int result = SSL_read(tls_->ssl, bytes + filled,
                                static_cast<int>(std::min<std::size_t>(count - filled, INT_MAX)));
    if (result > 0) {
      filled += static_cast<std::size_t>(result);
      continue;
    }
    const int error = SSL_get_error(tls_->ssl, result);
    if (error == SSL_ERROR_WANT_READ) {
      if (Pull()) continue;
      break;
    }
    if (error == SSL_ERROR_ZERO_RETURN) {
      // The peer's close_notify: the end of the connection.
      peerClosed_ = true;
      break;
    }
    FailFromOpenSsl(result);
  }
  // Answers to the peer's messages after the handshake (a key update) go out.
  Flush();
  if (filled > 0) return static_cast<long>(filled);
  if (state_ == State::Failed) return -1;
  if (peerClosed_) return 0;
  lastError_ = platform::WsaEWouldBlock;
  return -1;
}

// New plain text is refused until earlier ciphertext has fully gone to the socket, so out_ never
// holds more than one write's worth. Ciphertext the socket does not take now leaves on the next
// Send or Recv.
long TlsChannel::Send(const void* data, std::size_t count) {
  if (state_ != State::Established) {
    if (state_ == State::Handshaking) lastError_ = platform::WsaEWouldBlock;
    return -1;
  }
  // New plain bytes only once the socket has taken what went before.
  if (!Flush()) {
    if (state_ == State::Established) lastError_ = platform::WsaEWouldBlock;
    return -1;
  }
  // A zero-length Send only pushes out held ciphertext.
  if (count == 0) return 0;
  ERR_clear_error();
  const int result =
      SSL_write(tls_->ssl, data, static_cast<int>(std::min<std::size_t>(count, INT_MAX)));
  if (result <= 0) {
    FailFromOpenSsl(result);
    return -1;
  }
  Flush();
  return result;
}

// The close_notify is sent once, without waiting for the peer's. Afterwards every Send and Recv
// returns -1.
void TlsChannel::Shutdown() noexcept {
  if (state_ != State::Established) return;
  ERR_clear_error();
  SSL_shutdown(tls_->ssl);
  ERR_clear_error();
  Flush();
  state_ = State::Failed;
  failure_ = "The TLS session has ended";
}

std::string TlsChannel::Description() const {
  if (!tls_->ssl || state_ != State::Established) return {};
  return std::string(SSL_get_version(tls_->ssl)) + " (" + SSL_get_cipher_name(tls_->ssl) + ")";
}

// OpenSSL calls this once for each certificate of the chain. Only the first failure is recorded,
// with depth 0 meaning the server's own certificate, and the verdict is always returned unchanged.
int TlsChannel::OnVerify(int preverifyOk, X509_STORE_CTX* context) {
  if (preverifyOk) return preverifyOk;
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(context, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* self = ssl ? static_cast<TlsChannel*>(SSL_get_ex_data(ssl, ChannelIndex())) : nullptr;
  if (!self || self->rejection_.error != 0) return preverifyOk;
  Rejection& r = self->rejection_;
  r.error = X509_STORE_CTX_get_error(context);
  r.depth = X509_STORE_CTX_get_error_depth(context);
  if (X509* certificate = X509_STORE_CTX_get_current_cert(context)) {
    r.subject = CommonName(X509_get_subject_name(certificate));
    r.names = NamesOf(certificate);
    r.notAfter = DateText(X509_get0_notAfter(certificate));
    r.issuer = CommonName(X509_get_issuer_name(certificate));
  }
  return preverifyOk;
}

std::string TlsChannel::VerificationText() const {
  // When OnVerify recorded nothing, the SSL object's result is used. whose names the certificate
  // only when the failure lies above the server's own.
  const long error = rejection_.error != 0 ? rejection_.error : SSL_get_verify_result(tls_->ssl);
  const Rejection& r = rejection_;
  const std::string whose = r.depth > 0 ? "its issuer's certificate (" + r.subject + ") " : "";
  std::string reason;
  switch (error) {
  case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
  case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
  case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    reason = "unknown issuer (" + (r.issuer.empty() ? std::string("unnamed") : r.issuer) +
             " is not a trusted authority)";
    break;
  // Here the failing certificate is itself the untrusted root, so it is named by its subject
  // rather than its issuer.
  case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    reason = "unknown issuer (" + (r.subject.empty() ? std::string("unnamed") : r.subject) +
             " is not a trusted authority)";
    break;
  case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    reason = "self-signed (no authority vouches for it)";
    break;
  case X509_V_ERR_CERT_HAS_EXPIRED:
    reason = "expired (" + whose + "valid until " + r.notAfter + ")";
    break;
  case X509_V_ERR_CERT_NOT_YET_VALID:
    reason = "not yet valid" + (whose.empty() ? "" : " (" + r.subject + ")");
    break;
  case X509_V_ERR_HOSTNAME_MISMATCH:
  case X509_V_ERR_IP_ADDRESS_MISMATCH:
    reason = "wrong name (it is for " + r.names + ")";
    break;
  case X509_V_ERR_CERT_REVOKED:
    reason = "revoked";
    break;
  default:
    reason = X509_verify_cert_error_string(error);
    break;
  }
  return "Certificate of " + host_ + " rejected: " + reason;
}

// The result is empty when the PEM text yields at least one certificate. Otherwise it says why
// not, and OpenSSL's reason is taken before the queue is cleared.
std::string TlsChannel::CheckAnchors(const std::string& pem) {
  ERR_clear_error();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return "out of memory";
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  int certificates = 0;
  for (int i = 0; infos && i < sk_X509_INFO_num(infos); ++i)
    certificates += sk_X509_INFO_value(infos, i)->x509 != nullptr;
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  const std::string reason = infos ? std::string() : OpenSslReason();
  ERR_clear_error();
  if (!infos) return "it cannot be read as PEM (" + reason + ")";
  if (certificates == 0) return "it holds no certificate";
  return {};
}
