// A repeating timer whose ticks arrive on the GUI thread while messages are
// processed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace platform {

class IntervalTimer {
public:
  // The tick must not throw.
  explicit IntervalTimer(std::function<void()> tick);
  ~IntervalTimer();
  IntervalTimer(const IntervalTimer&) = delete;
  IntervalTimer& operator=(const IntervalTimer&) = delete;

  // Starts (or restarts) ticking every interval milliseconds; false when the
  // platform cannot run a timer of that period.
  bool Start(uint32_t intervalMs);
  void Stop();
  bool Active() const;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

} // namespace platform
