// Termination signals (SIGTERM, SIGINT, SIGHUP) as calls on the GUI thread.
//
// The signal handler only writes a byte to a pipe; the call happens while the
// application processes its messages, where it is safe to act on the window.
#pragma once

#include <functional>
#include <memory>

namespace platform {

class TerminationSignals {
public:
  // While this object lives, each termination signal calls onSignal.
  explicit TerminationSignals(std::function<void()> onSignal);
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

private:
  struct Watch;
  std::unique_ptr<Watch> watch_;
};

} // namespace platform
