// The platform's exception classes. Every failure of this program is an
// Exception carrying its message text; the window shows whatever escapes a
// handler in the error box.
#pragma once

#include <exception>
#include <string>

class Exception : public std::exception {
public:
  explicit Exception(std::string message) : message_(std::move(message)) {}
  const std::string& Message() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

private:
  std::string message_;
};

// "List index out of bounds (%d)"
class EListError : public Exception {
public:
  using Exception::Exception;
};

class EStreamError : public Exception {
public:
  using Exception::Exception;
};

// "Cannot open file %s"
class EFOpenError : public EStreamError {
public:
  using EStreamError::EStreamError;
};

// "Cannot create %s: %s"
class EFCreateError : public EStreamError {
public:
  using EStreamError::EStreamError;
};

class EReadError : public EStreamError {
public:
  using EStreamError::EStreamError;
};

class EWriteError : public EStreamError {
public:
  using EStreamError::EStreamError;
};

// "'%s' is not a valid integer value"
class EConvertError : public Exception {
public:
  using Exception::Exception;
};

// "Range check error"
class ERangeError : public Exception {
public:
  ERangeError() : Exception("Range check error") {}
};

// A failed text-file operation; carries the file layer's numeric code.
class EInOutError : public Exception {
public:
  EInOutError(int code, std::string message) : Exception(std::move(message)), ErrorCode(code) {}
  int ErrorCode;
};
