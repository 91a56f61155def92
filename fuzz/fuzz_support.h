#pragma once

#include <QCoreApplication>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/qt_app.h"

namespace kv318::fuzz {

// A folder private to this process for the files an input is written to; removed at exit.
inline const QTemporaryDir& ScratchDir() {
  static QTemporaryDir dir;
  if (!dir.isValid()) {
    std::fprintf(stderr, "no temporary folder\n");
    std::abort();
  }
  return dir;
}

// A broken property is a finding: it must stop the fuzzer with the input that broke it.
#define KV318_FUZZ_CHECK(condition)                                                         \
  do {                                                                                      \
    if (!(condition)) {                                                                     \
      std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                         \
    }                                                                                       \
  } while (false)

}  // namespace kv318::fuzz
