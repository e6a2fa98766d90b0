// The SMTP login mechanisms (RFC 4954): which one a login takes, and the
// lines that carry the user and the secret. PLAIN (RFC 4616) and LOGIN
// carry a password; XOAUTH2 carries an OAuth 2.0 bearer token that some
// helper has fetched. Every line that holds a secret is built in a Secret
// (memory kept out of core files and wiped after use), never in a plain
// string, and base64 is written straight into it.
//
// The choice, as the best clients make it: "auto" takes PLAIN when the
// server offers it, else LOGIN; XOAUTH2 only when the account names it (its
// secret is a token, not a password). Whether TLS is up is for the caller
// to make sure of: none of these lines may go out in clear.
#pragma once

#include "platform/Secret.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// What an account allows.
enum TAuthChoice : uint8_t { acAuto, acPlain, acLogin, acXOAuth2 };
// What a login uses.
enum class TAuthMechanism : uint8_t { None, Plain, Login, XOAuth2 };

namespace smtpauth {

// The mechanism for a login: the strongest that the account allows and the
// server offers (mechanism names as the server lists them, any case);
// None when they have none in common.
TAuthMechanism Choose(TAuthChoice allowed, const std::vector<std::string>& offered);
// "PLAIN", "LOGIN", "XOAUTH2".
const char* Name(TAuthMechanism mechanism);
// What the account allows, in words: "PLAIN or LOGIN", "XOAUTH2" ...
std::string AllowedText(TAuthChoice allowed);

// "AUTH PLAIN " and base64 of NUL user NUL secret, with CR LF.
platform::Secret PlainCommand(std::string_view user, const platform::Secret& secret);
// "AUTH XOAUTH2 " and base64 of "user=" user ^A "auth=Bearer " token ^A ^A, with CR LF.
platform::Secret XOAuth2Command(std::string_view user, const platform::Secret& token);
// The LOGIN mechanism's answers: base64 of the user (no secret), and
// base64 of the password with CR LF.
std::string LoginUserLine(std::string_view user);
platform::Secret LoginPasswordLine(const platform::Secret& secret);

// Base64 of the bytes appended to the secret, with no copy elsewhere.
void AppendBase64(platform::Secret& into, std::string_view bytes);

} // namespace smtpauth
