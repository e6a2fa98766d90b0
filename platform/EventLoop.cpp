// A 2 ms precise timer runs while waits take turns, so that a turn that sees
// no other event still ends within 2 ms; it stops itself one tick after the
// last turn, so an idle program has no timer at all. Every flag a wait tests
// is set while an event is handled, and a handled event ends the turn at once.
#include "platform/EventLoop.h"

#include "platform/Notifications.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QPointer>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <thread>

namespace platform {
namespace {

constexpr int TurnMs = 2;

struct TurnClock {
  QPointer<QTimer> timer;
  unsigned long long turns = 0;
  unsigned long long turnsAtLastTick = 0;
};

TurnClock& Clock() {
  static TurnClock clock;
  return clock;
}

QTimer* TurnTimer() {
  TurnClock& clock = Clock();
  if (clock.timer) return clock.timer;
  // Owned by the application object, so it goes with it.
  auto* timer = new QTimer(QCoreApplication::instance());
  timer->setTimerType(Qt::PreciseTimer);
  timer->setInterval(TurnMs);
  QObject::connect(timer, &QTimer::timeout, timer, [timer] {
    TurnClock& c = Clock();
    if (c.turns == c.turnsAtLastTick) timer->stop();
    c.turnsAtLastTick = c.turns;
  });
  clock.timer = timer;
  return timer;
}

ExceptionHandler& Handler() {
  static ExceptionHandler handler;
  return handler;
}

} // namespace

void WaitTurn() {
  // Messages that wait are this turn's work: no need to wait for an event.
  // Other events get their turn when a slice leaves messages over, and at the
  // latest with the next turn that waits.
  if (DeliverMessages()) {
    if (PendingMessages() && QCoreApplication::instance())
      QCoreApplication::processEvents(QEventLoop::AllEvents);
    return;
  }
  if (!QCoreApplication::instance()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return;
  }
  QTimer* timer = TurnTimer();
  ++Clock().turns;
  if (!timer->isActive()) timer->start();
  QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

void ProcessMessages() {
  DeliverMessages();
  if (QCoreApplication::instance()) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void SetExceptionHandler(ExceptionHandler handler) {
  Handler() = std::move(handler);
}

void HandleException(const std::exception& error) {
  if (Handler()) {
    Handler()(error);
    return;
  }
  std::fprintf(stderr, "%s\n", error.what());
}

} // namespace platform
