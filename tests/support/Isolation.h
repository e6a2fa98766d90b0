// Whether a packet this process sends could leave the machine. scripts/test
// runs the suite in a network namespace whose only interface is loopback;
// a test that looks up a name that must not resolve runs only there, since
// elsewhere the lookup asks the machine's resolver, which may be far away.
#pragma once

#include <string>

// Empty when every network interface is loopback and holds loopback
// addresses only (127.0.0.0/8, ::1), so that nothing sent can leave the
// machine; otherwise what could carry a packet off it.
std::string WhyPacketsCouldLeave();

// In a test body: skips the test, saying why, unless nothing can leave the
// machine. `what` says what the test would send off it.
#define SKIP_UNLESS_LOOPBACK_ONLY(what)                                                            \
  if (const std::string whyNotIsolated = WhyPacketsCouldLeave(); !whyNotIsolated.empty())          \
  GTEST_SKIP() << (what) << " would leave this machine: " << whyNotIsolated                        \
               << "; the test runs only inside the loopback-only network namespace that "          \
                  "scripts/test makes as root"
