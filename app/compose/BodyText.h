// The user's own text for every mail of a run, read from a text file as
// editors write them: UTF-8 or windows-1252 (the composition tells them
// apart), UTF-16 with its byte-order mark (as "Unicode" editors save it,
// converted to UTF-8), a UTF-8 byte-order mark skipped, lines ended by CR LF,
// LF or CR, a last line with or without its line end.
//
// A file that cannot be taken fails with a text that names it and says why,
// before any mail has gone out.
#pragma once

#include "platform/Exceptions.h"

#include <cstddef>
#include <string>
#include <vector>

namespace bodytext {

// The name of the text file beside the control file.
inline constexpr const char* FileName = "Farnpost.TXT";
// Far beyond any letter; a file named by mistake (an archive, a video)
// cannot become a mail text.
inline constexpr std::size_t MaxBytes = 1 << 20;

class EBodyText : public Exception {
public:
  using Exception::Exception;
};

// The lines of the text in the file at path, without line ends. Raises
// EBodyText when the file cannot be read, is not a regular file, holds more
// than MaxBytes or holds NUL bytes (no text file does).
std::vector<std::string> ReadLines(const std::string& path);

// The lines of a text as the file holds it (see above).
std::vector<std::string> SplitLines(std::string text);

} // namespace bodytext
