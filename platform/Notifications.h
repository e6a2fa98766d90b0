// A component's notification sink: a hidden receiver on the GUI thread that
// takes numbered messages (socket notifications, lookup answers, the
// component's own continuation requests) and hands them to the component, in
// the order they were posted, only while messages are processed and never at
// the moment they are posted.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace platform {

class NotificationSink {
public:
  using Handler = std::function<void(uint32_t message, uint32_t param)>;

  // The handler must not throw: the sink discards whatever escapes it.
  explicit NotificationSink(Handler handler);
  ~NotificationSink();
  NotificationSink(const NotificationSink&) = delete;
  NotificationSink& operator=(const NotificationSink&) = delete;

  void Post(uint32_t message, uint32_t param);
  // A message about a source (a socket) that is dropped unheard when the
  // source has gone before delivery.
  void Post(uint32_t message, uint32_t param, std::weak_ptr<const void> source);

private:
  // On the heap: queued messages point at it.
  std::unique_ptr<Handler> handler_;
};

// Hands the messages that wait to their sinks, for one short slice of time;
// false when none was waiting. Part of every turn of the message loop.
bool DeliverMessages();
// True while messages wait for delivery.
bool PendingMessages();

} // namespace platform
