// Runs a program that prints a secret (a password-command, the keyring's
// lookup) and takes what it prints, without the secret ever standing in an
// argument, a file or a log line: its output comes through a pipe into
// memory kept out of core files, and the line it says on its standard error
// is kept for the log only when it holds no part of that output.
//
// Assumes the window's thread: the program's messages flow while it waits,
// so that a stop is heard.
#pragma once

#include "platform/Secret.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

// How a program run for a secret ended.
struct SecretRun {
  enum class End { Exited, Signalled, TimedOut, Stopped, TooLong, NotStarted };
  End How = End::NotStarted;
  // The exit status (End::Exited) or the signal's number (End::Signalled).
  int Status = -1;
  // The first line of what it wrote to its standard error, with control
  // characters shown as \xNN; empty when it wrote none, and when the line
  // holds its output or a part of it (a secret).
  std::string ErrorLine;

  bool Succeeded() const noexcept { return How == End::Exited && Status == 0; }
};

// Runs a program with no input in a process group of its own, its output
// read through a pipe into memory kept out of core files (wiped unless it
// succeeded), and the first line of its standard error kept. Its output is
// taken when the program itself ends: a child it left in the background,
// still holding the pipe, is not waited for, and the group's rest is ended.
// At most limit (zero: no limit), and until stop() says so; then the whole
// group is ended (SIGTERM, and SIGKILL to what is left after a moment).
// Output beyond 64 KiB ends it too (End::TooLong).
SecretRun RunForSecret(const std::vector<std::string>& argv, platform::Secret& output,
                       const std::function<bool()>& stop, std::chrono::milliseconds limit);
