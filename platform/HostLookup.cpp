// QHostInfo runs the lookup off the GUI thread and answers through a queued
// call to a context object; destroying that object is what makes a lookup
// abortable at any moment.
#include "platform/HostLookup.h"

#include "platform/Notifications.h"
#include "platform/Sockets.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QObject>
#include <arpa/inet.h>

namespace platform {

struct HostLookup::Pending {
  QObject context;
  int id = -1;
};

HostLookup::HostLookup() = default;

HostLookup::~HostLookup() {
  Abort();
}

void HostLookup::Abort() {
  if (!pending_) return;
  QHostInfo::abortHostLookup(pending_->id);
  pending_.reset();
}

void HostLookup::Start(const std::string& name, NotificationSink& sink, uint32_t message) {
  Abort();
  address_ = 0;
  notFound_ = false;
  errorText_.clear();
  pending_ = std::make_unique<Pending>();
  NotificationSink* target = &sink;
  pending_->id = QHostInfo::lookupHost(
      QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size())), &pending_->context,
      [this, target, message](const QHostInfo& info) {
        uint32_t error = info.error() == QHostInfo::UnknownError ? WsaTryAgain : WsaHostNotFound;
        for (const QHostAddress& a : info.addresses()) {
          if (a.protocol() != QAbstractSocket::IPv4Protocol) continue;
          address_ = htonl(a.toIPv4Address());
          error = 0;
          break;
        }
        if (error != 0) {
          notFound_ = error == WsaHostNotFound;
          errorText_ = InSentence(info.errorString().toLocal8Bit().toStdString());
        }
        target->Post(message, error << 16);
      });
}

} // namespace platform
