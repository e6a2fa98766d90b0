/*
 * Turns header texts of undeclared charset into forms mail readers accept. IsUtf8, built on
 * Utf8SequenceLength, picks the declared charset everywhere. EncodedWords cuts text into base64
 * words, DisplayName and Mailbox choose between unchanged, quoted and encoded forms, and
 * FileNameParameter percent-encodes bytes instead. TextContent alone keeps state: fed a file piece
 * by piece, its flags only move one way, and it holds any UTF-8 sequence split between pieces.
 */
#include "smtp/KVMimeText.h"

#include <algorithm>
#include <cstdint>

namespace kvmime {

namespace {

constexpr std::string_view kBase64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// RFC 2047 allows 75 characters per encoded word; 66 leaves room for the
// longest header name that carries one ("Subject: ") on a 76-character line.
constexpr std::size_t kMaxWord = 66;
constexpr const char* kFold = "\r\n ";

std::string Base64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t group = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<uint8_t>(bytes[i + 2]);
    out += kBase64[(group >> 18) & 63];
    out += kBase64[(group >> 12) & 63];
    // A short final group is padded: one byte "M" gives two characters and "==", two bytes give
    // three characters and "=".
    out += i + 1 < bytes.size() ? kBase64[(group >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kBase64[group & 63] : '=';
  }
  return out;
}

// Bytes of the UTF-8 sequence that starts at `at`, or 0 when none starts there.
std::size_t Utf8SequenceLength(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t lead = byte(at);
  if (lead < 0x80) return 1;
  std::size_t length;
  uint32_t min;
  uint32_t code;
  // Leads 0x80 to 0xC1 fall to the else branch: continuation bytes start nothing, and 0xC0 and
  // 0xC1 could only start overlong forms.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, min = 0x80, code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, min = 0x800, code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, min = 0x10000, code = lead & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as invalid, which is why TextContent holds
  // such a tail back until the next piece.
  if (at + length > text.size()) return 0;
  // "E0 80 80" decodes to 0, below the three-byte minimum 0x800, and "ED A0 80" decodes to the
  // surrogate 0xD800; both are refused below.
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    code = code << 6 | (byte(at + i) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

bool IsSpecial(char c) {
  return std::string_view("()<>[]:;@\\,.\"").find(c) != std::string_view::npos;
}

bool IsQuotedString(std::string_view text) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return false;
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    if (text[i] == '\\') {
      if (++i + 1 >= text.size()) return false;
    } else if (text[i] == '"') {
      return false;
    }
  }
  return true;
}

std::string Quoted(std::string_view text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

// RFC 2231 attribute-char: what may stand unescaped in an extended value.
bool IsAttributeChar(unsigned char c) {
  return c > 0x20 && c < 0x7F &&
         std::string_view("*'%()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) ==
             std::string_view::npos;
}

} // namespace

bool IsAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool IsUtf8(std::string_view text) {
  // An empty text counts as valid UTF-8, so CharsetOf declares it UTF-8.
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = Utf8SequenceLength(text, at);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

const char* CharsetOf(std::string_view text) {
  return IsUtf8(text) ? "UTF-8" : "windows-1252";
}

std::string Windows1252ToUtf8(std::string_view text) {
  // U+20AC, U+201A, ... for 0x80 to 0x9F; 0 where the code page defines nothing.
  static constexpr uint16_t High[32] = {
      0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
  std::string utf8;
  utf8.reserve(text.size() * 2);
  for (const char c : text) {
    const auto byte = static_cast<uint8_t>(c);
    uint32_t code = byte;
    // Bytes 0xA0 to 0xFF keep their own value as code point, so 0xE9 becomes C3 A9. Every code
    // stays below 0x10000, so three bytes always suffice.
    if (byte >= 0x80 && byte <= 0x9F && High[byte - 0x80] != 0) code = High[byte - 0x80];
    if (code < 0x80) {
      utf8 += static_cast<char>(code);
    } else if (code < 0x800) {
      utf8 += static_cast<char>(0xC0 | (code >> 6));
      utf8 += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      utf8 += static_cast<char>(0xE0 | (code >> 12));
      utf8 += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      utf8 += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  return utf8;
}

std::string EncodedWords(std::string_view text) {
  const bool utf8 = IsUtf8(text);
  const std::string prefix = std::string("=?") + (utf8 ? "UTF-8" : "windows-1252") + "?B?";
  // Whole groups of three bytes per word keep its base64 free of padding but at the end.
  const std::size_t maxBytes = (kMaxWord - prefix.size() - 2) / 4 * 3;
  std::string words;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = at;
    while (end < text.size()) {
      // A whole UTF-8 sequence joins the word or the word ends before it. The length is never 0
      // here, since the text passed IsUtf8.
      const std::size_t length = utf8 ? Utf8SequenceLength(text, end) : 1;
      if (end + length - at > maxBytes) break;
      end += length;
    }
    if (!words.empty()) words += kFold;
    words += prefix + Base64(text.substr(at, end - at)) + "?=";
    at = end;
  }
  return words;
}

std::string UnstructuredText(const std::string& text) {
  return IsAscii(text) ? text : EncodedWords(text);
}

std::string DisplayName(const std::string& name) {
  if (!IsAscii(name)) return EncodedWords(name);
  // A name without specials passes unchanged; one holding "," or "." is wrapped by Quoted, with
  // its quotes and backslashes escaped.
  if (IsQuotedString(name) || std::none_of(name.begin(), name.end(), IsSpecial)) return name;
  return Quoted(name);
}

std::string Mailbox(std::string_view name, std::string_view angleAddress) {
  const std::size_t first = name.find_first_not_of(" \t");
  if (first == std::string_view::npos) return std::string(name) + std::string(angleAddress);
  const std::size_t last = name.find_last_not_of(" \t");
  const std::string core(name.substr(first, last + 1 - first));
  const std::string lead(name.substr(0, first));
  // Encoded words keep their lines short: the address goes on a line of its own.
  if (!IsAscii(core)) return lead + EncodedWords(core) + kFold + std::string(angleAddress);
  // The blanks around an ASCII name stay outside any quotes: " a.b " gives " \"a.b\" " before the
  // address.
  return lead + DisplayName(core) + std::string(name.substr(last + 1)) + std::string(angleAddress);
}

std::string MailboxEntry(const std::string& entry) {
  const std::size_t open = entry.find('<');
  if (open == std::string::npos) return entry;
  const std::string_view whole(entry);
  return Mailbox(whole.substr(0, open), whole.substr(open));
}

std::string NameParameter(const std::string& name) {
  if (IsAscii(name)) return "name=" + Quoted(name);
  return "name=\"" + EncodedWords(name) + "\"";
}

std::string FileNameParameter(const std::string& name) {
  if (IsAscii(name)) return "filename=" + Quoted(name);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string value = std::string("filename*=") + CharsetOf(name) + "''";
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    // Controls, blanks, specials and bytes above 0x7E become %XX in upper-case hex, so a space is
    // "%20" and byte 0xC3 is "%C3".
    if (IsAttributeChar(byte)) {
      value += c;
    } else {
      value += '%';
      value += kHex[byte >> 4];
      value += kHex[byte & 15];
    }
  }
  return value;
}

void TextContent::Add(std::string_view piece) {
  for (const char c : piece) {
    const auto byte = static_cast<unsigned char>(c);
    // NUL to 0x06, 0x0E to 0x1F except ESC, and DEL are flagged; BEL to CR pass. This check runs
    // on every piece, even after UTF-8 has been ruled out.
    if ((byte < 0x07 || (byte > 0x0D && byte < 0x20 && byte != 0x1B)) || byte == 0x7F)
      controls_ = true;
    if (byte == 0x81 || byte == 0x8D || byte == 0x8F || byte == 0x90 || byte == 0x9D)
      windows1252_ = false;
  }
  // Once UTF-8 has failed, no later piece can restore it, so the carrying below is skipped.
  if (!utf8_) return;
  std::string whole = cut_ + std::string(piece);
  cut_.clear();
  // A sequence that runs past the piece's end is judged with the next piece.
  const std::size_t back = whole.size() < 3 ? whole.size() : 3;
  // Scans back at most three bytes for the last lead byte. A piece ending in E2 82 skips 82, finds
  // E2 with length 3 running past the end, and moves both bytes to cut_. Three trailing
  // continuation bytes leave nothing cut.
  for (std::size_t at = whole.size(); at > whole.size() - back; --at) {
    const auto byte = static_cast<unsigned char>(whole[at - 1]);
    if ((byte & 0xC0) == 0x80) continue;
    const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    if (at - 1 + length > whole.size()) {
      cut_ = whole.substr(at - 1);
      whole.resize(at - 1);
    }
    break;
  }
  utf8_ = IsUtf8(whole);
}

bool TextContent::IsText() const {
  // A tail still in cut_ after the last piece is an incomplete sequence, so UTF-8 counts only with
  // cut_ empty; windows-1252 accepts it anyway.
  return !controls_ && ((utf8_ && cut_.empty()) || windows1252_);
}

} // namespace kvmime
