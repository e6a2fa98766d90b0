// A test's own file rights as an ordinary user has them, even when the suite
// runs as root (as scripts/test does in CI): while a WithoutRightsOverFiles
// lives, the calling thread lacks the capabilities that read, write and
// search any file whatever its mode (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH).
// Capabilities belong to a thread, so the servers' threads keep theirs; the
// window's run, on the test's thread, meets the file modes as they are.
#pragma once

#include <string>

class WithoutRightsOverFiles {
public:
  WithoutRightsOverFiles();
  // Gives the thread its capabilities back.
  ~WithoutRightsOverFiles();
  WithoutRightsOverFiles(const WithoutRightsOverFiles&) = delete;
  WithoutRightsOverFiles& operator=(const WithoutRightsOverFiles&) = delete;

  // Empty when the thread is without them now; otherwise why not.
  const std::string& Failure() const noexcept { return failure_; }

private:
  bool changed_ = false;
  unsigned saved_[6] = {};
  std::string failure_;
};
