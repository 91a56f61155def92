#pragma once

#include <QCoreApplication>
#include <string>

namespace kv318::testing {

// The Qt application a test program needs (events, files, sockets; QApplication for windows),
// made once per process under the program's name.
template <class App = QCoreApplication>
void EnsureApplication(const char* name) {
  if (QCoreApplication::instance() != nullptr) return;
  static int argc = 1;
  static std::string program = name;
  static char* argv[] = {program.data(), nullptr};
  new App(argc, argv);
}

}  // namespace kv318::testing
