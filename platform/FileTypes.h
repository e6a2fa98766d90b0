// The type of a file's content (a MIME media type such as "application/pdf"),
// as the desktop's shared MIME database (freedesktop.org shared-mime-info)
// tells it from the file's name and its first bytes.
#pragma once

#include <string>

namespace platform {

// The media type of the file at path: from its name and, for a regular
// file, its content; from its name alone for anything else (a FIFO is never
// opened). "application/octet-stream" where nothing more is known, and for
// the database's own pseudo-types (an empty file, a folder, a device).
std::string MediaTypeOfFile(const std::string& path);

} // namespace platform
