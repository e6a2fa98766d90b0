// How the lines of the control file are taken as editors write them: a
// UTF-8 byte-order mark before the first line is no part of it, blanks and
// tabs around a host, a port or an address are no part of them, and a port
// is a number from 1 to 65535.
#pragma once

#include "platform/Exceptions.h"

#include <cstdint>
#include <string>

namespace controllines {

// A port line that names a number outside 1 to 65535.
class EInvalidPort : public EConvertError {
public:
  using EConvertError::EConvertError;
};

// The first line without a UTF-8 byte-order mark in front of it.
std::string WithoutByteOrderMark(const std::string& firstLine);

// The line without the blanks and tabs at its start and end.
std::string TrimBlanks(const std::string& line);

// The port a port line names: a whole number (decimal, or hexadecimal after
// "$" or "0x") from 1 to 65535, blanks and tabs around it allowed. Raises
// EConvertError "'%s' is not a valid integer value" for what is no number and
// EInvalidPort "'%s' is not a valid port number (1 to 65535)" for a number
// out of range, with the line's text without its blanks.
int32_t PortNumber(const std::string& line);

} // namespace controllines
