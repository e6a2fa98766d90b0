/*
 * Builds the AUTH lines for the PLAIN, LOGIN and XOAUTH2 mechanisms and picks one of them from
 * what the server's EHLO listed. Lines that hold a secret are put together part by part in a
 * platform::Secret, and AppendBase64 writes straight into the Secret's reserved space, so the
 * secret's bytes pass through no std::string.
 */
#include "smtp/SmtpAuth.h"

#include <algorithm>
#include <cctype>

namespace smtpauth {

namespace {

// The 64 symbols of standard base64, indexed by a 6-bit value.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// True when an offered entry, uppercased, equals name; name must itself be uppercase to match, so
// "plain" or "Plain" in the list matches "PLAIN".
bool Offers(const std::vector<std::string>& offered, std::string_view name) {
  return std::any_of(offered.begin(), offered.end(), [name](const std::string& entry) {
    return entry.size() == name.size() &&
           std::equal(entry.begin(), entry.end(), name.begin(), [](char a, char b) {
             return std::toupper(static_cast<unsigned char>(a)) == b;
           });
  });
}

// The base64 of a few bytes built from parts, some of them secret: the
// parts are gathered in a Secret first.
platform::Secret Encoded(std::string_view prefix, const platform::Secret& plain) {
  platform::Secret line(prefix);
  AppendBase64(line, plain.View());
  line.Append("\r\n");
  return line;
}

} // namespace

void AppendBase64(platform::Secret& into, std::string_view bytes) {
  // Every 3 input bytes, or a final 1 or 2, take 4 output chars: 5 bytes reserve (5+2)/3*4 = 8.
  char* out = into.Reserve((bytes.size() + 2) / 3 * 4);
  std::size_t n = 0;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    const auto c = static_cast<unsigned char>(bytes[i + 2]);
    out[n++] = kAlphabet[a >> 2];
    out[n++] = kAlphabet[((a & 3) << 4) | (b >> 4)];
    out[n++] = kAlphabet[((b & 15) << 2) | (c >> 6)];
    out[n++] = kAlphabet[c & 63];
  }
  // A tail of 1 or 2 bytes is padded with zero bits and "=": "Ma" gives the values 19, 22, 4 and
  // so "TWE="; a lone byte gives two chars and "==".
  if (i < bytes.size()) {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const bool two = i + 1 < bytes.size();
    const auto b = two ? static_cast<unsigned char>(bytes[i + 1]) : 0u;
    out[n++] = kAlphabet[a >> 2];
    out[n++] = kAlphabet[((a & 3) << 4) | (b >> 4)];
    out[n++] = two ? kAlphabet[(b & 15) << 2] : '=';
    out[n++] = '=';
  }
  // Full triples and the tail each write exactly 4 chars, so n always equals the space reserved
  // above.
  into.Commit(n);
}

TAuthMechanism Choose(TAuthChoice allowed, const std::vector<std::string>& offered) {
  switch (allowed) {
  // With auto, PLAIN wins over LOGIN when both are offered; auto never picks XOAUTH2.
  case acAuto:
    if (Offers(offered, "PLAIN")) return TAuthMechanism::Plain;
    if (Offers(offered, "LOGIN")) return TAuthMechanism::Login;
    return TAuthMechanism::None;
  case acPlain:
    return Offers(offered, "PLAIN") ? TAuthMechanism::Plain : TAuthMechanism::None;
  case acLogin:
    return Offers(offered, "LOGIN") ? TAuthMechanism::Login : TAuthMechanism::None;
  case acXOAuth2:
    return Offers(offered, "XOAUTH2") ? TAuthMechanism::XOAuth2 : TAuthMechanism::None;
  }
  return TAuthMechanism::None;
}

const char* Name(TAuthMechanism mechanism) {
  switch (mechanism) {
  case TAuthMechanism::Plain:
    return "PLAIN";
  case TAuthMechanism::Login:
    return "LOGIN";
  case TAuthMechanism::XOAuth2:
    return "XOAUTH2";
  case TAuthMechanism::None:
    break;
  }
  return "none";
}

std::string AllowedText(TAuthChoice allowed) {
  switch (allowed) {
  case acAuto:
    return "PLAIN or LOGIN";
  case acPlain:
    return "PLAIN";
  case acLogin:
    return "LOGIN";
  case acXOAuth2:
    return "XOAUTH2";
  }
  return {};
}

platform::Secret PlainCommand(std::string_view user, const platform::Secret& secret) {
  platform::Secret plain;
  // PLAIN's message is an empty authorization identity, NUL, the user, NUL, the secret: user "a"
  // and secret "b" give the 4 bytes NUL a NUL b before base64.
  plain.Append('\0');
  plain.Append(user);
  plain.Append('\0');
  plain.Append(secret.View());
  return Encoded("AUTH PLAIN ", plain);
}

platform::Secret XOAuth2Command(std::string_view user, const platform::Secret& token) {
  platform::Secret plain("user=");
  plain.Append(user);
  // The fields are separated by the byte 0x01; a second 0x01 after the token ends the message.
  plain.Append("\001auth=Bearer ");
  plain.Append(token.View());
  plain.Append("\001\001");
  return Encoded("AUTH XOAUTH2 ", plain);
}

std::string LoginUserLine(std::string_view user) {
  platform::Secret encoded;
  // The user alone is no secret, so it comes back as a plain string, and without the CR LF that
  // LoginPasswordLine adds.
  AppendBase64(encoded, user);
  return std::string(encoded.View());
}

platform::Secret LoginPasswordLine(const platform::Secret& secret) {
  return Encoded("", secret);
}

} // namespace smtpauth
