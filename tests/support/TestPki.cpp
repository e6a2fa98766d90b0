#include "tests/support/TestPki.h"

#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

#include <memory>

TestPki::TestPki() {
  // Lives as long as the process; the folder goes with the process's end.
  static std::unique_ptr<TempDir> folder = std::make_unique<TempDir>();
  folder_ = folder->Path();
  ChildProcess::Run({FARNPOST_SYSTEM_PYTHON,
                     std::string(FARNPOST_SOURCE_DIR) + "/tests/support/make_pki.py", folder_});
}

const TestPki& TestPki::Get() {
  static const TestPki pki;
  return pki;
}
