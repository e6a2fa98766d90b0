// Quoted-printable text (RFC 2045 6.7) for a mail's text part: every line
// of the text becomes one or more lines of printable ASCII of at most 76
// characters, joined by soft line breaks ("=" at a line's end), so that any
// text, however long its lines or whatever its bytes, passes every server
// and reader unchanged.
//
// Beyond the rules, a "." or the "F" of "From " that begins an encoded line
// is written encoded too: nothing on the way (dot-stuffing, mbox "From "
// quoting) then has a reason to touch the line (RFC 2049 3).
#pragma once

#include <string>
#include <string_view>

namespace quotedprintable {

// The longest encoded line, soft line break included.
inline constexpr std::size_t MaxLine = 76;

// One line of text (without its line end) as encoded lines, joined by
// "=" CR LF; the caller ends the last one with CR LF, the text's own line end.
std::string EncodeLine(std::string_view line);

} // namespace quotedprintable
