/*
 * Tests the Linux hidraw backend and the vendor name setting without needing a real device. Single
 * devices are made by CreateHidrawDevice on a path that is missing or carries no rights, and their
 * answers after the failed open are checked. The controller test connects to its signals first and
 * only then runs the event loop, which is where arrivals are reported.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <cstdlib>
#include <set>

#include "link/backends.h"
#include "link/hidraw/hidraw_controller.h"
#include "tests/support/qt_app.h"

namespace kv318 {
namespace {

class HidrawTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::EnsureApplication("hidraw_tests"); }
};

TEST_F(HidrawTest, OpenOfAMissingNodeFailsAndExchangesFail) {
  auto device = CreateHidrawDevice("/dev/hidraw-does-not-exist", "www.kv318.example", "KV318");
  EXPECT_EQ(device->VendorName(), "www.kv318.example");
  EXPECT_EQ(device->ProductName(), "KV318");
  EXPECT_FALSE(device->OpenFile());
  EXPECT_FALSE(device->IsOpen());
  // A missing node is not a refusal: the flag stays false here, unlike in the next test, where the
  // node exists but carries no rights.
  EXPECT_FALSE(device->AccessDenied());
  Report report{};
  EXPECT_FALSE(device->SetFeature(report));
  EXPECT_FALSE(device->GetFeature(report));
  EXPECT_TRUE(device->CloseFile());
}

TEST_F(HidrawTest, NodeWithoutRightsIsReportedAsAccessDenied) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may open any node";
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::string node = dir.filePath("hidraw0").toStdString();
  FILE* file = std::fopen(node.c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fclose(file);
  // Mode 0 takes read and write from the owner too, so the open is refused for its permissions and
  // not for a missing file.
  ASSERT_EQ(::chmod(node.c_str(), 0), 0);
  auto device = CreateHidrawDevice(node, "www.kv318.example", "KV318");
  EXPECT_FALSE(device->OpenFile());
  EXPECT_TRUE(device->AccessDenied());
}

// The machines this runs on usually have no HID device at all; whatever is there must be reported
// once each, with a path, and nothing removed that never arrived.
TEST_F(HidrawTest, DevicesPresentAtStartArriveThroughTheEventLoop) {
  auto controller = CreateHidrawController();
  std::set<std::string> arrived;
  int removals = 0;
  QObject::connect(controller.get(), &HidDeviceController::Arrival, [&](HidDevicePtr device) {
    EXPECT_FALSE(device->Path().empty());
    EXPECT_TRUE(arrived.insert(device->Path()).second) << device->Path();
  });
  QObject::connect(controller.get(), &HidDeviceController::Removal,
                   [&](const HidDevicePtr&) { ++removals; });
  EXPECT_TRUE(arrived.empty());  // nothing before the event loop runs
  QCoreApplication::processEvents();
  EXPECT_EQ(removals, 0);
}

TEST_F(HidrawTest, VendorNameComesFromTheEnvironmentWhenSet) {
  ::unsetenv("KV318_VENDOR_NAME");
  const std::string built_in = ExpectedVendorName();
  EXPECT_FALSE(built_in.empty());
  ::setenv("KV318_VENDOR_NAME", "example.org", 1);
  EXPECT_EQ(ExpectedVendorName(), "example.org");
  ::unsetenv("KV318_VENDOR_NAME");
  // The built-in name is back, so the variable is looked up anew and the earlier answer is not
  // kept.
  EXPECT_EQ(ExpectedVendorName(), built_in);
}

}  // namespace
}  // namespace kv318
