// The syntax of addresses on the SMTP envelope (RFC 5321 4.1.2 and 4.1.3),
// and its size limits (4.5.3.1): what a server can take in MAIL FROM and
// RCPT TO. Only the form is judged; whether a mailbox exists is the server's
// to say.
#pragma once

#include <string_view>

namespace addresssyntax {

// Domain: labels of letters, digits and inner hyphens, joined by dots; at
// most 255 characters.
bool IsDomain(std::string_view text);
// address-literal: "[" an IPv4 address, "IPv6:" and an IPv6 address, or a
// tag, ":" and printable text "]".
bool IsAddressLiteral(std::string_view text);
// Mailbox: a local part (dot-string or quoted string, at most 64
// characters), "@", and a domain or an address literal.
bool IsMailbox(std::string_view text);

} // namespace addresssyntax
