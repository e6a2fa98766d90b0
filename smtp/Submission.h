// Mail submission (RFC 6409, RFC 8314): the part of the dialogue between the
// server's greeting and the first mail, when the connection is to be secured
// or a login made. EHLO (RFC 5321), STARTTLS where it applies (RFC 3207),
// EHLO again over TLS, AUTH when the account names a user (RFC 4954).
// Without TLS, a login or an account that asks for EHLO none of this runs:
// the plain HELO path stays as it is.
//
// Secure against the STARTTLS attack classes (Poddebniak et al., "Why TLS
// is better without STARTTLS", USENIX Security 2021):
// - where TLS is required, only EHLO and STARTTLS are ever sent in clear,
//   and never a credential; a server that does not offer STARTTLS, or
//   refuses it, fails the connection; there is no fall-back to plain;
// - bytes that arrive after the STARTTLS reply and before the handshake
//   (response injection) end the connection;
// - everything learnt before the handshake is forgotten; EHLO is sent again;
// - PLAIN, LOGIN and XOAUTH2 go out over TLS only.
//
// Every failure is an ESubmissionError whose text names the server and what
// went wrong; Repeats() tells whether trying again would meet it again.
#pragma once

#include "platform/Exceptions.h"
#include "platform/Secret.h"
#include "smtp/SmtpAuth.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// How a connection is secured: not at all, TLS from the first byte
// (implicit, port 465), or STARTTLS required (port 587).
enum TTlsMode : uint8_t { tmOff, tmImplicit, tmStartTls };

// The mode a port calls for when no account says otherwise.
TTlsMode DefaultTlsMode(int32_t port);

// A whole reply: its lines with their line ends, and the code of its first.
struct SmtpReply {
  int Code = 0;
  std::vector<std::string> Lines;
  // The last line without its line end: the reply's text for a message.
  std::string Text() const;
};

// The reply code a text begins with, read strictly (RFC 5321 4.2: a digit
// from 2 to 5, two digits, then a blank, a hyphen or the line's end); 0
// when it begins otherwise. For texts that may or may not be a reply (a
// failure's message, a journal's record); the dialogue reads its replies
// with the component.
int ReplyCodeOf(const std::string& text);

// What EHLO's reply says the server offers (RFC 5321 4.1.1.1 and the
// extensions' own documents).
struct EhloCapabilities {
  bool StartTls = false;
  // Commands may go out in groups, their replies read in order (RFC 2920).
  bool Pipelining = false;
  // BDAT may carry the message instead of DATA (RFC 3030).
  bool Chunking = false;
  // Login mechanisms, upper case, in the server's order, each once.
  std::vector<std::string> Auth;

  // Reads the lines of a 250 reply to EHLO (line ends allowed); lines that
  // are no extension line of such a reply are passed over.
  static EhloCapabilities Read(const std::vector<std::string>& lines);
};

// A failure of securing the connection or of the login.
class ESubmissionError : public Exception {
public:
  ESubmissionError(std::string text, bool repeats)
      : Exception(std::move(text)), repeats_(repeats) {}
  // Another try would meet the same failure (a refused login, a certificate
  // that fails, a server without STARTTLS): a run stops sending then.
  bool Repeats() const noexcept { return repeats_; }

private:
  bool repeats_;
};

struct SubmissionSettings {
  TTlsMode Tls = tmOff;
  // The login; none when empty.
  std::string User;
  TAuthChoice Auth = acAuto;
  // A connection without TLS and login says EHLO too, so that a relay that
  // offers PIPELINING gets it; one that refuses EHLO hears HELO.
  bool Ehlo = false;
  // Where EHLO offers them: commands in groups (RFC 2920), and the message
  // in one BDAT chunk (RFC 3030).
  bool Pipelining = true;
  bool Chunking = true;
};

// What the dialogue needs of the connection. Exchange and ExchangeSecret
// read the whole reply; the link's own failures (a lost connection, a
// failed TLS handshake) pass through.
class SubmissionLink {
public:
  virtual ~SubmissionLink() = default;
  // Sends a command line (its line end is added) and reads its reply.
  virtual SmtpReply Exchange(const std::string& command) = 0;
  // Sends a line that holds a secret (line end included) over TLS only.
  virtual SmtpReply ExchangeSecret(const platform::Secret& line) = 0;
  // Takes whatever the server has sent unasked, without waiting.
  virtual std::string TakeUnread() = 0;
  // The TLS handshake, with the server's certificate verified.
  virtual void StartTls() = 0;
  virtual bool Secured() const = 0;
  // The server's name as the user gave it, for the texts.
  virtual std::string ServerName() const = 0;
};

struct SubmissionOutcome {
  // EHLO was refused where nothing needed it: the caller says HELO instead.
  bool SayHelo = false;
  // The user logged in as; empty without a login.
  std::string LoggedInAs;
  // What the last EHLO said the server offers; nothing after HELO.
  EhloCapabilities Offered;
};

// The dialogue from EHLO to the end of the login. The secret is asked for
// only when a login is about to be made, and wiped when it is done.
SubmissionOutcome Submit(SubmissionLink& link, const SubmissionSettings& settings,
                         const std::string& heloId,
                         const std::function<platform::Secret()>& secret);
