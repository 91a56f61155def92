// The main of a test program whose tests need a Qt application in their process (sockets, child
// processes, timers, the event loop): made once, before the first test, and gone after the last.
#include <gtest/gtest.h>

#include <QCoreApplication>

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
