// IntervalTimer over QTimer, whose period is a signed int.
#include "platform/Timers.h"

#include <QTimer>
#include <limits>

namespace platform {

struct IntervalTimer::Impl {
  QTimer timer;
};

IntervalTimer::IntervalTimer(std::function<void()> tick) : impl_(std::make_unique<Impl>()) {
  // A coarse timer may fire 5% early: too loose for a time-out.
  impl_->timer.setTimerType(Qt::PreciseTimer);
  QObject::connect(&impl_->timer, &QTimer::timeout, &impl_->timer, std::move(tick));
}

IntervalTimer::~IntervalTimer() = default;

bool IntervalTimer::Start(uint32_t intervalMs) {
  if (intervalMs > static_cast<uint32_t>(std::numeric_limits<int>::max())) return false;
  impl_->timer.start(static_cast<int>(intervalMs));
  return impl_->timer.isActive();
}

void IntervalTimer::Stop() {
  impl_->timer.stop();
}

bool IntervalTimer::Active() const {
  return impl_->timer.isActive();
}

} // namespace platform
