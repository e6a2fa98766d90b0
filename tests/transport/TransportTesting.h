// Shared helpers of the transport tests: a component that opens its
// protected parts to the tests, message pumping with a bound, a cancel timer.
#pragma once

#include "platform/EventLoop.h"
#include "transport/Lcore.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class TestLink : public TLinkcore {
public:
  TestLink() : TLinkcore(nullptr) {}
  ~TestLink() override { BeginDestroy(); }

  using TLinkcore::ClearCanceled;
  using TLinkcore::ClearReceiveBuffer;
  using TLinkcore::TakeUnread;

  // Connects to a loopback port.
  void ConnectTo(uint16_t port) {
    Host = "127.0.0.1";
    Port = port;
    Connect();
  }
};

// Processes messages until the condition holds or the limit passes.
inline bool PumpUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    platform::WaitTurn();
  }
  return true;
}

inline void PumpFor(std::chrono::milliseconds time) {
  PumpUntil([] { return false; }, time);
}

// Calls Cancel on the component once, after the delay.
inline std::unique_ptr<TThreadTimer> CancelAfter(TLinkcore& link, uint32_t delayMs) {
  auto timer = std::make_unique<TThreadTimer>(nullptr);
  TThreadTimer* self = timer.get();
  timer->SetInterval(delayMs);
  timer->SetOnTimer([&link, self](TObject*) {
    self->SetEnabled(false);
    link.Cancel();
  });
  return timer;
}
