// A 2 ms precise timer runs while waits take turns, so that a turn that sees no
// other event still ends; it stops itself one tick after the last turn, so an
// idle program has no timer at all.
#include "platform/EventLoop.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QPointer>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <thread>

namespace platform {
namespace {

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
  timer->setInterval(2);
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
