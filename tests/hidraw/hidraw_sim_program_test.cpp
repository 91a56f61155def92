// kv318-hidraw-sim with several boards, seen through the real device path from another process:
// each board on a node of its own, answering with its own unique number, plugged and unplugged by
// its number.
#include <gtest/gtest.h>

#include <QProcess>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "link/hid_device_controller.h"
#include "link/hidraw/hidraw_controller.h"
#include "sim/hidraw/hidraw_testbed.h"
#include "tests/support/pump_until.h"
#include "tests/support/qt_app.h"

#ifndef KV318_HIDRAW_SIM_PROGRAM
#error "KV318_HIDRAW_SIM_PROGRAM must name the kv318-hidraw-sim executable"
#endif

namespace kv318 {
namespace {

using testing::PumpFor;
using testing::PumpUntil;

// The unique number in the identify reply (bytes 5..8), or nothing when the exchange failed.
std::optional<std::uint32_t> UniqueNumber(HidDevice& device) {
  Report request{};
  request[1] = 0x1D;
  Report reply{};
  // A reply counts only if its byte 1 repeats the 0x1D that was sent; a failed exchange and an
  // answer to something else both give nothing.
  if (!device.SetFeature(request) || !device.GetFeature(reply) || reply[1] != 0x1D) {
    return std::nullopt;
  }
  // Most significant byte first: 00 00 00 22 in bytes 5 to 8 gives 0x22. Each byte is widened
  // before its shift, so a top byte of 0x80 or more cannot run into the sign bit of an int.
  return std::uint32_t(reply[5]) << 24 | std::uint32_t(reply[6]) << 16 |
         std::uint32_t(reply[7]) << 8 | std::uint32_t(reply[8]);
}

// Waits for a line of the program's output that begins with `start`; its rest, or nothing.
std::optional<std::string> LineStartingWith(QProcess& process, const QByteArray& start) {
  // Lines that do not match are read and dropped, so callers must ask for lines in the order the
  // program prints them. A program that stays silent is given up after 100 waits of 100 ms, about
  // ten seconds.
  for (int tries = 0; tries < 100; ++tries) {
    while (process.canReadLine()) {
      const QByteArray line = process.readLine().trimmed();
      if (line.startsWith(start)) return line.mid(start.size()).toStdString();
    }
    if (!process.waitForReadyRead(100) && process.state() == QProcess::NotRunning) break;
  }
  return std::nullopt;
}

TEST(HidrawSimProgram, TwoBoardsOnTheirOwnNodesAnswerWithTheirOwnNumbers) {
  testing::EnsureApplication("hidraw_sim_program_tests");
  if (!sim::HidrawTestbed::PreloadActive()) GTEST_SKIP() << "needs umockdev-wrapper";
  QProcess program;
  // Only standard error is passed through to the test's own; standard output stays readable for
  // LineStartingWith.
  program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  program.start(KV318_HIDRAW_SIM_PROGRAM, {"--boards", "2", "--unique", "0x11,0x22"});
  ASSERT_TRUE(program.waitForStarted(5000));
  const std::optional<std::string> dir = LineStartingWith(program, "UMOCKDEV_DIR=");
  ASSERT_TRUE(dir);
  const auto first = LineStartingWith(program, "kv318-hidraw-sim: board 1: KV318 0x00000011 ");
  const auto second = LineStartingWith(program, "kv318-hidraw-sim: board 2: KV318 0x00000022 ");
  ASSERT_TRUE(first && second);
  // The node is the last word of the line, which was trimmed, so the last space is the one in
  // front of it.
  const std::string node1 = first->substr(first->rfind(' ') + 1);
  const std::string node2 = second->substr(second->rfind(' ') + 1);
  ASSERT_NE(node1, node2);

  // This process sees the program's nodes.
  const char* own_dir = std::getenv("UMOCKDEV_DIR");
  // Copied, because the setenv below may invalidate the pointer getenv returned.
  const std::string restore = own_dir != nullptr ? own_dir : "";
  ::setenv("UMOCKDEV_DIR", dir->c_str(), 1);
  ::setenv("KV318_HOTPLUG", "poll", 1);
  {
    // Declared before the controller, so it is destroyed after it: the handlers below hold a
    // reference to it.
    std::vector<std::pair<bool, HidDevicePtr>> events;
    auto controller = CreateHidrawController();
    QObject::connect(controller.get(), &HidDeviceController::Arrival,
                     [&](HidDevicePtr device) { events.emplace_back(true, device); });
    QObject::connect(controller.get(), &HidDeviceController::Removal,
                     [&](HidDevicePtr device) { events.emplace_back(false, device); });
    ASSERT_TRUE(PumpUntil([&] { return events.size() == 2; }, 5000));
    std::map<std::string, HidDevicePtr> by_node;
    // The boards may arrive in either order, so they are looked up by node from here on.
    for (const auto& [arrival, device] : events) by_node[device->Path()] = device;
    // Checked before the lookups below, since operator[] would insert a null device for a missing
    // node.
    ASSERT_EQ(by_node.count(node1), 1u);
    ASSERT_EQ(by_node.count(node2), 1u);
    EXPECT_EQ(UniqueNumber(*by_node[node1]), 0x11u);
    EXPECT_EQ(UniqueNumber(*by_node[node2]), 0x22u);

    program.write("unplug 2\n");
    ASSERT_TRUE(PumpUntil([&] { return events.size() == 3; }, 5000));
    // Keeps events flowing a little longer, so that a wrongly reported removal of board 1 would
    // show up as a fourth event.
    PumpFor(300);
    ASSERT_EQ(events.size(), 3u) << "only board 2 left";
    EXPECT_FALSE(events[2].first);
    EXPECT_EQ(events[2].second->Path(), node2);
    EXPECT_EQ(UniqueNumber(*by_node[node1]), 0x11u);

    program.write("plug 2\n");
    ASSERT_TRUE(PumpUntil([&] { return events.size() == 4; }, 5000));
    EXPECT_TRUE(events[3].first);
    // Asks the device that came with the new arrival; by_node still holds the one from before the
    // unplug.
    EXPECT_EQ(UniqueNumber(*events[3].second), 0x22u);
  }
  ::setenv("UMOCKDEV_DIR", restore.c_str(), 1);
  ::unsetenv("KV318_HOTPLUG");
  program.write("quit\n");
  ASSERT_TRUE(program.waitForFinished(5000));
  EXPECT_EQ(program.exitCode(), 0);
}

}  // namespace
}  // namespace kv318
