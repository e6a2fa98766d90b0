// Small run-time services: locale time and date texts, the date of a mail,
// file names, the file-exists test, whole-number conversion, random bytes,
// the process id, and standard files that are surely open.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace platform {

// The local time of day in the locale's long time form (strftime %X), for
// example 14:05:09. The run log's time stamps use it.
std::string TimeText();
// The time of day as TimeText gives it when that is plain ASCII letters,
// digits, blanks and marks such as ":" and "."; in any other locale (Japanese,
// Korean, ...) hours, minutes and seconds as ASCII digits, 14:05:09. For texts
// that must stay ASCII, such as a MIME boundary.
std::string AsciiTimeText();
// The local date in the locale's short date form (strftime %x), or m/d/yy
// (12/5/26) when the locale gives none (C, POSIX).
std::string DateText();
std::string DateText(const std::tm& date);

// The moment as an Internet mail date (RFC 5322 3.3): local time with its
// offset from UTC, English day and month names and ASCII digits whatever the
// locale, for example "Tue, 15 Dec 2026 14:03:07 +0100".
std::string MailDateText(std::time_t when);
std::string MailDateText();

// The file-name part of a path: the text after its last "/". On this
// platform "\" and ":" are ordinary characters of a file name.
std::string ExtractFileName(const std::string& path);

// True when the path names an existing regular file (not a folder, FIFO or device).
bool FileExists(const std::string& path);

// Converts a text to a 32-bit whole number: leading blanks are skipped, a
// sign is allowed, "$" or "0x" introduces hexadecimal. Anything else raises
// EConvertError "'%s' is not a valid integer value".
int32_t StrToInt(const std::string& text);

// count bytes from the system's source of random numbers.
std::string RandomBytes(std::size_t count);
// The id of this process.
long ProcessId();

// Opens /dev/null on each of standard input, output and error (0, 1, 2)
// that was closed when the program started (as some service managers and
// cron set-ups leave them): else the program's next file would take that
// number and get what is written to standard output or error. Called first
// thing in main().
void OpenClosedStandardFiles();

} // namespace platform
