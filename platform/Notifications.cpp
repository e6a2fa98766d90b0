// All sinks of the GUI thread share one FIFO of messages, like a thread's
// message queue. One posted Qt event stands for "the queue has messages"; its
// delivery hands messages to their sinks for at most a short slice of time and
// then returns to the event loop (posting itself again when messages remain),
// so a chain of continuations runs many links per wakeup of the loop while
// timers, sockets and input still get their turn between slices.
#include "platform/Notifications.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QPointer>
#include <algorithm>
#include <chrono>
#include <deque>

namespace platform {

namespace {

struct Message {
  const NotificationSink::Handler* target;
  uint32_t message;
  uint32_t param;
  std::weak_ptr<const void> source;
  bool hasSource;
};

constexpr auto SliceTime = std::chrono::milliseconds(1);

QEvent::Type DeliverType() {
  static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

struct Queue {
  std::deque<Message> messages;
  bool scheduled = false;
  QPointer<QObject> dispatcher;
};

Queue& TheQueue() {
  static Queue queue;
  return queue;
}

void Schedule();

void Deliver(Message m) {
  if (m.hasSource && m.source.expired()) return;
  try {
    (*m.target)(m.message, m.param);
  } catch (...) {
    // Nothing may cross the event loop.
  }
}

// Delivers the messages that wait, for one slice of time.
void DeliverSlice() {
  Queue& queue = TheQueue();
  const auto end = std::chrono::steady_clock::now() + SliceTime;
  while (!queue.messages.empty()) {
    if (std::chrono::steady_clock::now() > end) break;
    Message m = std::move(queue.messages.front());
    queue.messages.pop_front();
    // A handler that processes messages itself must find the rest announced.
    if (!queue.messages.empty()) Schedule();
    Deliver(std::move(m));
  }
  if (!queue.messages.empty()) Schedule();
}

class Dispatcher final : public QObject {
public:
  bool event(QEvent* e) override {
    if (e->type() != DeliverType()) return QObject::event(e);
    TheQueue().scheduled = false;
    DeliverSlice();
    return true;
  }
};

void Schedule() {
  Queue& queue = TheQueue();
  if (queue.scheduled) return;
  if (!queue.dispatcher) {
    // Owned by the application object, so it goes with it.
    auto* dispatcher = new Dispatcher;
    dispatcher->setParent(QCoreApplication::instance());
    queue.dispatcher = dispatcher;
  }
  queue.scheduled = true;
  // postEvent takes ownership of the event.
  QCoreApplication::postEvent(queue.dispatcher, new QEvent(DeliverType()));
}

void Enqueue(Message m) {
  TheQueue().messages.push_back(std::move(m));
  Schedule();
}

} // namespace

NotificationSink::NotificationSink(Handler handler)
    : handler_(std::make_unique<Handler>(std::move(handler))) {}

NotificationSink::~NotificationSink() {
  auto& messages = TheQueue().messages;
  const Handler* gone = handler_.get();
  messages.erase(std::remove_if(messages.begin(), messages.end(),
                                [gone](const Message& m) { return m.target == gone; }),
                 messages.end());
}

void NotificationSink::Post(uint32_t message, uint32_t param) {
  Enqueue({handler_.get(), message, param, {}, false});
}

void NotificationSink::Post(uint32_t message, uint32_t param, std::weak_ptr<const void> source) {
  Enqueue({handler_.get(), message, param, std::move(source), true});
}

} // namespace platform
