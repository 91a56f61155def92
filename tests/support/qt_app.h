#pragma once

#include <QCoreApplication>
#include <string>

namespace kv318::testing {

// The one way a test program, a fuzz target or a test tool makes its Qt application (events,
// files, sockets; QApplication for windows): once per process, under the program's name, before
// its first use. It is left to the end of the process, when Qt's own globals may already be gone,
// so it is never deleted; Qt's options on a command line are not taken from the program's.
template <class App = QCoreApplication>
void EnsureApplication(const char* name) {
  if (QCoreApplication::instance() != nullptr) return;
  static int argc = 1;
  static std::string program = name;
  static char* argv[] = {program.data(), nullptr};
  new App(argc, argv);
}

}  // namespace kv318::testing
