// All sinks of the GUI thread share one FIFO of messages, like a thread's
// message queue. The waits of the transport deliver it at every turn
// (WaitTurn and ProcessMessages call DeliverMessages); every other event loop
// (the program's main loop, a modal dialog's) gets it from a zero-interval
// timer that runs while the queue holds messages. Starting a timer, unlike
// posting an event, costs no system call to wake the loop: the loop looks at
// its timers before it sleeps anyway, and a run posts several messages for
// every command it sends. A delivery hands messages to their sinks for at
// most a short slice of time, so a chain of continuations runs many links per
// turn while timers, sockets and input still get their turn between slices.
#include "platform/Notifications.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>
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

struct Queue {
  std::deque<Message> messages;
  QPointer<QTimer> fallback;
};

Queue& TheQueue() {
  static Queue queue;
  return queue;
}

// Makes sure that any event loop delivers the queue, not only the waits'
// turns. A single-shot timer is inactive while its own handler runs, so a
// handler that runs an event loop of its own starts it afresh.
void Schedule() {
  Queue& queue = TheQueue();
  if (!queue.fallback) {
    if (!QCoreApplication::instance()) return;
    // Owned by the application object, so it goes with it.
    auto* timer = new QTimer(QCoreApplication::instance());
    timer->setSingleShot(true);
    timer->setInterval(0);
    QObject::connect(timer, &QTimer::timeout, timer, [] { DeliverMessages(); });
    queue.fallback = timer;
  }
  if (!queue.fallback->isActive()) queue.fallback->start();
}

void Deliver(Message m) {
  if (m.hasSource && m.source.expired()) return;
  try {
    (*m.target)(m.message, m.param);
  } catch (...) {
    // Nothing may cross the event loop.
  }
}

void Enqueue(Message m) {
  TheQueue().messages.push_back(std::move(m));
  Schedule();
}

} // namespace

bool DeliverMessages() {
  Queue& queue = TheQueue();
  if (queue.messages.empty()) return false;
  const auto end = std::chrono::steady_clock::now() + SliceTime;
  while (!queue.messages.empty()) {
    if (std::chrono::steady_clock::now() > end) break;
    Message m = std::move(queue.messages.front());
    queue.messages.pop_front();
    // A handler that runs an event loop itself must find the rest announced.
    if (!queue.messages.empty()) Schedule();
    Deliver(std::move(m));
  }
  if (!queue.messages.empty())
    Schedule();
  else if (queue.fallback)
    queue.fallback->stop();
  return true;
}

bool PendingMessages() {
  return !TheQueue().messages.empty();
}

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
