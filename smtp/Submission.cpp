/*
 * Runs the EHLO part of an SMTP submission over a SubmissionLink: EHLO, then STARTTLS and a second
 * EHLO where TLS must be started, then a login by the mechanism that smtpauth::Choose picks from
 * the AUTH list. EhloCapabilities::Read turns EHLO reply lines into flags and a mechanism list,
 * and ReplyCodeOf reads a reply line's code. Every failure is an ESubmissionError whose second
 * argument is false only for a 4xx reply to STARTTLS or to the login. Submit asks the caller to
 * fall back to HELO only when neither TLS nor a login is needed.
 */
#include "smtp/Submission.h"

#include <algorithm>
#include <cctype>

namespace {

// Caps the mechanisms kept from AUTH lines; further distinct names are dropped.
constexpr std::size_t kMostMechanisms = 32;

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Drops any run of trailing CR and LF, so "250 OK\r\n" becomes "250 OK".
std::string WithoutLineEnd(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.pop_back();
  return text;
}

std::string Upper(std::string text) {
  for (char& c : text)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// RFC 4422 3.1: a mechanism name is 1 to 20 of A-Z, 0-9, "-" and "_".
bool IsMechanismName(const std::string& name) {
  return !name.empty() && name.size() <= 20 && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '-' || c == '_';
  });
}

// Splits on spaces and tabs; runs of them, and leading or trailing ones, give no empty word.
std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (const char c : text) {
    if (c == ' ' || c == '\t') {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

bool Accepted(const SmtpReply& reply) {
  return reply.Code >= 200 && reply.Code <= 299;
}

void Login(SubmissionLink& link, const EhloCapabilities& offered,
           const SubmissionSettings& settings, const std::function<platform::Secret()>& secret) {
  const std::string server = link.ServerName();
  // These three checks come before secret() is called, so a refusal here fetches no secret and
  // sends nothing.
  if (!link.Secured())
    throw ESubmissionError("A login to " + server + " is made over TLS only; nothing was sent",
                           true);
  if (offered.Auth.empty())
    throw ESubmissionError(server + " offers no login (AUTH), but the account logs in as " +
                               settings.User + "; nothing was sent",
                           true);
  const TAuthMechanism mechanism = smtpauth::Choose(settings.Auth, offered.Auth);
  if (mechanism == TAuthMechanism::None) {
    std::string list;
    for (const auto& name : offered.Auth)
      list += (list.empty() ? "" : " ") + name;
    throw ESubmissionError(server + " offers login by " + list + " only; the account allows " +
                               smtpauth::AllowedText(settings.Auth) + "; nothing was sent",
                           true);
  }

  SmtpReply reply;
  {
    // The secret lives for the exchange that carries it, and no longer.
    const platform::Secret password = secret();
    switch (mechanism) {
    case TAuthMechanism::Plain:
      reply = link.ExchangeSecret(smtpauth::PlainCommand(settings.User, password));
      break;
    case TAuthMechanism::Login:
      reply = link.Exchange("AUTH LOGIN");
      // LOGIN goes on only while the server answers 334: AUTH LOGIN, then the base64 user, then
      // the password line; any other reply stops the exchange and is judged below.
      if (reply.Code == 334) reply = link.Exchange(smtpauth::LoginUserLine(settings.User));
      if (reply.Code == 334) reply = link.ExchangeSecret(smtpauth::LoginPasswordLine(password));
      break;
    case TAuthMechanism::XOAuth2:
      reply = link.ExchangeSecret(smtpauth::XOAuth2Command(settings.User, password));
      // A refused token comes as a challenge with the reason; an empty
      // answer to it brings the final reply.
      if (reply.Code == 334) reply = link.Exchange("");
      break;
    case TAuthMechanism::None:
      break;
    }
  }
  // 235 is success; a 4xx reply fails with false (failed for now), and any other code, 0 included,
  // fails with true.
  if (reply.Code == 235) return;
  const std::string text = "Login as " + settings.User + " to " + server;
  if (reply.Code >= 500 || reply.Code < 400)
    throw ESubmissionError(text + " refused: " + reply.Text(), true);
  throw ESubmissionError(text + " failed for now: " + reply.Text(), false);
}

} // namespace

TTlsMode DefaultTlsMode(int32_t port) {
  // Only the low 16 bits count: 465 means TLS from the first byte, 587 means STARTTLS, and any
  // other port means no TLS.
  switch (port & 0xFFFF) {
  case 465:
    return tmImplicit;
  case 587:
    return tmStartTls;
  default:
    return tmOff;
  }
}

std::string SmtpReply::Text() const {
  return Lines.empty() ? std::string("no reply") : WithoutLineEnd(Lines.back());
}

// A code needs a first digit from 2 to 5 and two more digits, then the end, a space, '-', CR or
// LF: "250-SIZE" gives 250, while "2500" and "199 x" give 0.
int ReplyCodeOf(const std::string& text) {
  if (text.size() < 3 || text[0] < '2' || text[0] > '5' ||
      !std::isdigit(static_cast<unsigned char>(text[1])) ||
      !std::isdigit(static_cast<unsigned char>(text[2])))
    return 0;
  if (text.size() > 3 && text[3] != ' ' && text[3] != '-' && text[3] != '\r' && text[3] != '\n')
    return 0;
  return (text[0] - '0') * 100 + (text[1] - '0') * 10 + (text[2] - '0');
}

EhloCapabilities EhloCapabilities::Read(const std::vector<std::string>& lines) {
  EhloCapabilities capabilities;
  // The first line greets; each later one names an extension.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    // Lines not of the form "250-" or "250 " are skipped instead of failing the read.
    if (line.size() < 4 || line.compare(0, 3, "250") != 0 || (line[3] != '-' && line[3] != ' '))
      continue;
    const std::vector<std::string> words = Words(WithoutLineEnd(line.substr(4)));
    if (words.empty()) continue;
    std::string keyword = Upper(words[0]);
    std::vector<std::string> parameters(words.begin() + 1, words.end());
    // Old servers write "AUTH=PLAIN LOGIN" as well as "AUTH PLAIN LOGIN".
    if (keyword.rfind("AUTH=", 0) == 0) {
      parameters.insert(parameters.begin(), keyword.substr(5));
      keyword = "AUTH";
    }
    // STARTTLS, PIPELINING and CHUNKING count only when the line carries no parameters.
    if (keyword == "STARTTLS" && parameters.empty()) capabilities.StartTls = true;
    if (keyword == "PIPELINING" && parameters.empty()) capabilities.Pipelining = true;
    if (keyword == "CHUNKING" && parameters.empty()) capabilities.Chunking = true;
    if (keyword != "AUTH") continue;
    for (const std::string& parameter : parameters) {
      const std::string name = Upper(parameter);
      // Names are uppercased, checked against the RFC 4422 form, kept once each, and limited to
      // kMostMechanisms.
      if (!IsMechanismName(name) || capabilities.Auth.size() >= kMostMechanisms) continue;
      if (std::find(capabilities.Auth.begin(), capabilities.Auth.end(), name) ==
          capabilities.Auth.end())
        capabilities.Auth.push_back(name);
    }
  }
  return capabilities;
}

SubmissionOutcome Submit(SubmissionLink& link, const SubmissionSettings& settings,
                         const std::string& heloId,
                         const std::function<platform::Secret()>& secret) {
  const std::string server = link.ServerName();
  // A link that is already secured never gets STARTTLS.
  const bool needsStartTls = settings.Tls == tmStartTls && !link.Secured();
  const bool needsLogin = !settings.User.empty();
  SubmissionOutcome outcome;

  SmtpReply reply = link.Exchange("EHLO " + heloId);
  // A refused EHLO is fatal when TLS or a login depends on it; otherwise the outcome only asks for
  // HELO and carries no capabilities.
  if (!Accepted(reply)) {
    if (needsStartTls)
      throw ESubmissionError(server + " refused EHLO (" + reply.Text() +
                                 "), so TLS cannot be asked for; nothing was sent",
                             true);
    if (needsLogin)
      throw ESubmissionError(server + " refused EHLO (" + reply.Text() +
                                 "), so no login can be made; nothing was sent",
                             true);
    outcome.SayHelo = true;
    return outcome;
  }
  EhloCapabilities offered = EhloCapabilities::Read(reply.Lines);

  if (needsStartTls) {
    if (!offered.StartTls)
      throw ESubmissionError(
          server + " does not offer STARTTLS, and TLS is required; nothing was sent", true);
    reply = link.Exchange("STARTTLS");
    if (reply.Code != 220)
      throw ESubmissionError(server + " refused STARTTLS (" + reply.Text() +
                                 "), and TLS is required; nothing was sent",
                             reply.Code >= 500 || reply.Code < 400);
    // Nothing may come between the reply and the handshake: what does was
    // put there by someone on the way (response injection).
    if (!link.TakeUnread().empty())
      throw ESubmissionError(server + " sent more after its STARTTLS reply, before TLS began: " +
                                 "someone may be tampering with the connection; it was ended",
                             true);
    link.StartTls();
    // What the server said in clear is forgotten; it says it again over TLS.
    offered = {};
    reply = link.Exchange("EHLO " + heloId);
    if (!Accepted(reply))
      throw ESubmissionError(server + " refused EHLO over TLS: " + reply.Text(), true);
    offered = EhloCapabilities::Read(reply.Lines);
  }

  if (needsLogin) {
    // Login sees only the capabilities of the last EHLO, which is the one over TLS when STARTTLS
    // was used.
    Login(link, offered, settings, secret);
    outcome.LoggedInAs = settings.User;
  }
  outcome.Offered = offered;
  return outcome;
}
