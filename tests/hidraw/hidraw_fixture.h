// What the tests of real programs on emulated hidraw nodes share: a private folder and a test bed
// of umockdev nodes, made for each test; a test that does not run under umockdev-wrapper is
// skipped. Include it in a test target that defines KV318CTL_BIN.
#pragma once

#include <gtest/gtest.h>

#include <QStringList>
#include <QTemporaryDir>
#include <memory>
#include <string>

#include "sim/hidraw/hidraw_testbed.h"
#include "tests/e2e/process.h"

namespace kv318::testing {

class HidrawFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sim::HidrawTestbed::PreloadActive()) GTEST_SKIP() << "needs umockdev-wrapper";
    ASSERT_TRUE(dir_.isValid());
    testbed_ = std::make_unique<sim::HidrawTestbed>();
  }

  std::string Path(const std::string& name) const {
    return dir_.filePath(QString::fromStdString(name)).toStdString();
  }

  // kv318ctl on the emulated nodes, noticing hot-plug through the udev monitor, its history in
  // Path("data") and in no database, its standard error in Path("ctl.err").
  std::unique_ptr<e2e::Process> Kv318ctl(const QStringList& args) {
    auto env = testbed_->ChildEnvironment();
    env.emplace_back("KV318_VIRTUAL_DEVICE", "");
    env.emplace_back("KV318_HOTPLUG", "monitor");
    env.emplace_back("XDG_DATA_HOME", Path("data"));
    env.emplace_back("KV318_DATABASE", "");
    auto ctl = std::make_unique<e2e::Process>(KV318CTL_BIN, args, env, Path("ctl.err"));
    EXPECT_TRUE(ctl->started());
    return ctl;
  }

  QTemporaryDir dir_;
  std::unique_ptr<sim::HidrawTestbed> testbed_;
};

}  // namespace kv318::testing
