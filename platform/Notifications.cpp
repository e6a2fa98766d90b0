// Messages are posted Qt events to a hidden QObject; Qt delivers posted events
// to one receiver in posting order, and drops those still queued when the
// receiver is destroyed.
#include "platform/Notifications.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

namespace platform {
namespace {

QEvent::Type NotificationType() {
  static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

class NotificationEvent final : public QEvent {
public:
  NotificationEvent(uint32_t message, uint32_t param, std::weak_ptr<const void> source,
                    bool hasSource)
      : QEvent(NotificationType()), message(message), param(param), source(std::move(source)),
        hasSource(hasSource) {}

  uint32_t message;
  uint32_t param;
  std::weak_ptr<const void> source;
  bool hasSource;
};

} // namespace

class NotificationSink::Receiver final : public QObject {
public:
  explicit Receiver(Handler handler) : handler_(std::move(handler)) {}

  bool event(QEvent* e) override {
    if (e->type() != NotificationType()) return QObject::event(e);
    auto* n = static_cast<NotificationEvent*>(e);
    if (n->hasSource && n->source.expired()) return true;
    try {
      handler_(n->message, n->param);
    } catch (...) {
      // Nothing may cross the event loop.
    }
    return true;
  }

private:
  Handler handler_;
};

NotificationSink::NotificationSink(Handler handler)
    : receiver_(std::make_unique<Receiver>(std::move(handler))) {}

NotificationSink::~NotificationSink() = default;

void NotificationSink::Post(uint32_t message, uint32_t param) {
  // postEvent takes ownership of the event.
  QCoreApplication::postEvent(receiver_.get(), new NotificationEvent(message, param, {}, false));
}

void NotificationSink::Post(uint32_t message, uint32_t param, std::weak_ptr<const void> source) {
  QCoreApplication::postEvent(receiver_.get(),
                              new NotificationEvent(message, param, std::move(source), true));
}

} // namespace platform
