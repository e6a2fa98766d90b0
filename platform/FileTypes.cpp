#include "platform/FileTypes.h"

#include <QByteArray>
#include <QFile>
#include <QMimeDatabase>
#include <QMimeType>
#include <QString>
#include <sys/stat.h>

namespace platform {

namespace {

constexpr const char* Unknown = "application/octet-stream";

// Names the database uses for what has no content type of its own.
bool IsPseudoType(const QString& name) {
  return name.startsWith(QLatin1String("inode/")) ||
         name == QLatin1String("application/x-zerosize") ||
         name == QLatin1String("application/octet-stream");
}

// Readers and filters expect "type/subtype" of printable ASCII; anything else
// from the database (it reads user-writable folders) is not passed on.
bool IsMediaType(const QByteArray& name) {
  int slashes = 0;
  for (const char c : name) {
    if (c == '/') {
      ++slashes;
    } else if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 QByteArrayView("!#$&-^_.+").contains(c))) {
      return false;
    }
  }
  return slashes == 1 && !name.startsWith('/') && !name.endsWith('/') && name.size() <= 127;
}

} // namespace

std::string MediaTypeOfFile(const std::string& path) {
  if (path.find('\0') != std::string::npos) return Unknown;
  const QString name = QFile::decodeName(QByteArray::fromStdString(path));
  const QMimeDatabase database;
  struct stat info {};
  const bool regular = ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
  QMimeType type = database.mimeTypeForFile(name, regular ? QMimeDatabase::MatchDefault
                                                          : QMimeDatabase::MatchExtension);
  // An empty file has no content to tell: its name may still.
  if (type.isValid() && IsPseudoType(type.name()))
    type = database.mimeTypeForFile(name, QMimeDatabase::MatchExtension);
  if (!type.isValid() || IsPseudoType(type.name())) return Unknown;
  const QByteArray bytes = type.name().toLatin1();
  return IsMediaType(bytes) ? bytes.toStdString() : Unknown;
}

} // namespace platform
