#include "platform/Digest.h"

#include <QCryptographicHash>
#include <QFile>

namespace platform {

std::string Sha256Hex(const std::string& bytes) {
  return QCryptographicHash::hash(
             QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())),
             QCryptographicHash::Sha256)
      .toHex()
      .toStdString();
}

FileDigest DigestOfFile(const std::string& path) {
  QFile file(QFile::decodeName(QByteArray::fromStdString(path)));
  if (!file.open(QIODevice::ReadOnly)) return {};
  QCryptographicHash hash(QCryptographicHash::Sha256);
  if (!hash.addData(&file)) return {};
  return {true, file.size(), hash.result().toHex().toStdString()};
}

} // namespace platform
