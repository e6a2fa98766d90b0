/*
 * Judges the form of envelope addresses by hand-written checks of the RFC 5321 grammar, without
 * keeping any state. IsMailbox splits at the last "@" and checks the local part as a dot-string or
 * a quoted string. It hands the rest to IsDomain or IsAddressLiteral. IsAddressLiteral tries
 * IsIPv4 first, then the system's IPv6 parser for an "IPv6:" tag, then the general tagged form.
 */
#include "smtp/AddressSyntax.h"

#include <arpa/inet.h>
#include <string>

namespace addresssyntax {

namespace {

constexpr std::size_t MaxLocalPart = 64;
constexpr std::size_t MaxDomain = 255;

bool IsLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

bool IsLetDig(char c) {
  return IsLetter(c) || IsDigit(c);
}

// RFC 5322 atext.
bool IsAtext(char c) {
  return IsLetDig(c) || std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

// sub-domain = Let-dig [Ldh-str]: no hyphen at either end.
bool IsSubDomain(std::string_view label) {
  // An empty label fails here, as in "a..b" or the trailing dot of "a.b.", so IsDomain needs no
  // separate check for these.
  if (label.empty() || !IsLetDig(label.front()) || !IsLetDig(label.back())) return false;
  for (const char c : label)
    if (!IsLetDig(c) && c != '-') return false;
  return true;
}

// Dot-string = Atom *("." Atom), Atom = 1*atext.
bool IsDotString(std::string_view text) {
  // With both ends free of dots, text[i - 1] below always exists, and "a..b" is caught as an empty
  // atom.
  if (text.empty() || text.front() == '.' || text.back() == '.') return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '.') {
      if (text[i - 1] == '.') return false;
    } else if (!IsAtext(text[i])) {
      return false;
    }
  }
  return true;
}

// Quoted-string = DQUOTE *QcontentSMTP DQUOTE.
bool IsQuotedString(std::string_view text) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return false;
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      // quoted-pairSMTP = "\" followed by printable ASCII or a blank.
      if (i + 2 >= text.size() || text[i + 1] < 32 || text[i + 1] > 126) return false;
      ++i;
    } else if (c < 32 || c > 126 || c == '"') {
      return false;
    }
  }
  return true;
}

bool IsIPv4(std::string_view text) {
  int groups = 0;
  std::size_t at = 0;
  while (true) {
    std::size_t digits = 0;
    int value = 0;
    // Reading stops after four digits, enough for the check below to refuse a longer group such as
    // "0001" without overflowing value; a leading zero as in "01" still passes.
    while (at < text.size() && IsDigit(text[at]) && digits < 4) {
      value = value * 10 + (text[at++] - '0');
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
    if (++groups == 4) return at == text.size();
    if (at >= text.size() || text[at++] != '.') return false;
  }
}

} // namespace

bool IsDomain(std::string_view text) {
  if (text.empty() || text.size() > MaxDomain) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    // When no dot is left, dot is npos and substr takes the rest of the text, so the last label is
    // checked before the return.
    if (!IsSubDomain(text.substr(start, dot - start))) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool IsAddressLiteral(std::string_view text) {
  if (text.size() < 3 || text.front() != '[' || text.back() != ']') return false;
  const std::string_view inside = text.substr(1, text.size() - 2);
  if (IsIPv4(inside)) return true;
  const std::size_t colon = inside.find(':');
  // Neither IPv4 nor tagged, such as "[example]", fails here, and so does an empty tag as in
  // "[:x]".
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view tag = inside.substr(0, colon);
  const std::string_view content = inside.substr(colon + 1);
  if (tag == "IPv6") {
    in6_addr address{};
    // A zone suffix after "%" is refused before inet_pton sees it. The tag "IPv6" is matched
    // case-sensitively.
    return content.find('%') == std::string_view::npos &&
           ::inet_pton(AF_INET6, std::string(content).c_str(), &address) == 1;
  }
  // General-address-literal = Standardized-tag ":" 1*dcontent.
  if (!IsLetDig(tag.back())) return false;
  for (const char c : tag)
    if (!IsLetDig(c) && c != '-') return false;
  if (content.empty()) return false;
  for (const char c : content)
    if (c < 33 || c > 126 || c == '[' || c == ']' || c == '\\') return false;
  return true;
}

bool IsMailbox(std::string_view text) {
  // The local part may hold a quoted "@": the domain follows the last one.
  const std::size_t at = text.rfind('@');
  if (at == std::string_view::npos) return false;
  const std::string_view local = text.substr(0, at);
  const std::string_view domain = text.substr(at + 1);
  // The 64-byte limit applies to a quoted local part too, with its quotes counted.
  if (local.size() > MaxLocalPart) return false;
  if (!IsDotString(local) && !IsQuotedString(local)) return false;
  return IsDomain(domain) || IsAddressLiteral(domain);
}

} // namespace addresssyntax
