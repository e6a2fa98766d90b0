// Test entry point: every test binary runs with a Qt application object, so
// that the event loop, socket notifiers and timers are available.
#include <QCoreApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  QCoreApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
