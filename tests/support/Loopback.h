// Listening and dialling on 127.0.0.1 for the fake servers, tests and
// benchmarks that need a peer of their own.
#pragma once

#include <cstdint>

struct LoopbackListener {
  int fd;        // a blocking listening socket (close-on-exec)
  uint16_t port; // the free port it was given
};

// Listens on a free loopback port; raises std::runtime_error when it cannot.
LoopbackListener ListenOnLoopback(int backlog);

// A blocking connection to a loopback port; -1 when it fails.
int DialLoopback(uint16_t port);
