/*
 * Turns termination signals into GUI-thread calls through a pipe: OnSignal writes a byte to its
 * write end, and a QSocketNotifier on the read end drains it and calls onSignal. The pipe is a
 * single static, so one TerminationSignals may exist at a time; the destructor restores the
 * earlier handlers before it closes the pipe.
 */
#include "platform/Signals.h"

#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace platform {

namespace {

constexpr int Watched[] = {SIGTERM, SIGINT, SIGHUP};
int wakePipe[2] = {-1, -1};

extern "C" void OnSignal(int) {
  // errno is restored because the handler interrupts code that may be about to read it; the pipe
  // is non-blocking, so a full pipe makes the write fail instead of hanging.
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(wakePipe[1], &byte, 1);
  errno = saved;
}

} // namespace

struct TerminationSignals::Watch {
  std::function<void()> onSignal;
  std::unique_ptr<QSocketNotifier> notifier;
  struct sigaction previous[std::size(Watched)] = {};
};

TerminationSignals::TerminationSignals(std::function<void()> onSignal)
    : watch_(std::make_unique<Watch>()) {
  if (wakePipe[0] >= 0) throw std::logic_error("termination signals are already watched");
  if (::pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe failed");
  watch_->onSignal = std::move(onSignal);
  watch_->notifier = std::make_unique<QSocketNotifier>(wakePipe[0], QSocketNotifier::Read);
  QObject::connect(watch_->notifier.get(), &QSocketNotifier::activated, [watch = watch_.get()] {
    char bytes[64];
    while (::read(wakePipe[0], bytes, sizeof bytes) > 0) {
    }
    if (watch->onSignal) watch->onSignal();
  });
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < std::size(Watched); ++i)
    ::sigaction(Watched[i], &action, &watch_->previous[i]);
}

TerminationSignals::~TerminationSignals() {
  for (std::size_t i = 0; i < std::size(Watched); ++i)
    ::sigaction(Watched[i], &watch_->previous[i], nullptr);
  watch_->notifier.reset();
  ::close(wakePipe[0]);
  ::close(wakePipe[1]);
  wakePipe[0] = wakePipe[1] = -1;
}

} // namespace platform
