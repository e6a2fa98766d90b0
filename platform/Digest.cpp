#include "platform/Digest.h"

#include <QCryptographicHash>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace platform {

std::string Sha256Hex(const std::string& bytes) {
  return QCryptographicHash::hash(
             QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())),
             QCryptographicHash::Sha256)
      .toHex()
      .toStdString();
}

// Opened by its bytes, not through a QString: a name that is not valid
// UTF-8 (a Latin-1 attachment name) would not survive the conversion.
FileDigest DigestOfFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return {};
  QCryptographicHash hash(QCryptographicHash::Sha256);
  int64_t size = 0;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return {};
    }
    hash.addData(QByteArrayView(buffer, n));
    size += n;
  }
  ::close(fd);
  return {true, size, hash.result().toHex().toStdString()};
}

} // namespace platform
