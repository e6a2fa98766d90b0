// Header texts that every mail reader takes as they were meant: display names
// that hold address specials become quoted strings (RFC 5322 3.2.4), texts
// with bytes above 127 become encoded words (RFC 2047) and file names with
// such bytes become extended parameters (RFC 2231).
//
// The texts come from the user's files as bytes of no declared character set.
// Bytes that form valid UTF-8 are declared UTF-8; anything else is taken to
// be windows-1252, what Latin-1 editors write. In header texts the bytes
// themselves are never converted, only declared. A text of plain ASCII
// without specials comes back unchanged.
#pragma once

#include <string>
#include <string_view>

namespace kvmime {

bool IsAscii(std::string_view text);
bool IsUtf8(std::string_view text);
// "UTF-8" for valid UTF-8, else "windows-1252".
const char* CharsetOf(std::string_view text);
// windows-1252 text as UTF-8. The five bytes that code page leaves
// undefined become the C1 controls of the same value, as browsers take them.
std::string Windows1252ToUtf8(std::string_view text);

// Base64 encoded words, each at most 66 characters so that a header name and
// the first word still fit a 76-character line; words after the first go on
// folded continuation lines. A character is never split between two words.
std::string EncodedWords(std::string_view text);

// An unstructured header value such as a subject: encoded words when it holds
// bytes above 127, else unchanged.
std::string UnstructuredText(const std::string& text);

// A display name: encoded words when it holds bytes above 127, a quoted
// string when it holds a special (RFC 5322 3.2.3), else unchanged. A name
// that is already a quoted string stays as written.
std::string DisplayName(const std::string& name);

// A display name followed by "<address>": the name as above, its surrounding
// blanks kept outside the quotes. After an encoded name the address goes on a
// folded line of its own, so that no line grows past 76 characters.
std::string Mailbox(std::string_view name, std::string_view angleAddress);

// A mailbox as written in a list entry ("Name <box@host>", or just the
// address): the name before "<" becomes a display name as above, with its
// surrounding blanks kept; an entry without "<" is unchanged.
std::string MailboxEntry(const std::string& entry);

// name="..." for the content type of a file's part: a plain ASCII name as a
// quoted string, quotes and backslashes escaped; a name with bytes above 127
// as encoded words inside the quotes, folded as EncodedWords folds them.
// RFC 2047 does not provide for that, but it is what common mail programs
// write and read, and no 8-bit byte may stand in a header.
std::string NameParameter(const std::string& name);
// filename=... for the part's disposition: the quoted string as above for a
// plain ASCII name; with bytes above 127, only the extended form
// filename*=charset''%XX... (two parameters of one name would leave readers
// to guess which one counts).
std::string FileNameParameter(const std::string& name);

// Whether a file's bytes, taken piece by piece, are text that a part may be
// declared text/* for: no NUL and no other control character that text
// never holds (those of BEL to CR, and ESC, it may), and valid UTF-8 or
// windows-1252 throughout (windows-1252 leaves five bytes undefined). Mail
// readers convert the line ends of a text part, which would change any
// other file's bytes.
class TextContent {
public:
  void Add(std::string_view piece);
  // True once the pieces so far hold what text never does: no later piece
  // can make them text.
  bool NoText() const { return controls_ || (!utf8_ && !windows1252_); }
  // After the last piece.
  bool IsText() const;

private:
  // The first bytes of a UTF-8 sequence that the last piece cut off.
  std::string cut_;
  bool controls_ = false;
  bool utf8_ = true;
  bool windows1252_ = true;
};

} // namespace kvmime
