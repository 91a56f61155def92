// The units kv318ctl finds: identified once on arrival, followed across a restart.
#include "cli/unit_directory.h"

#include <gtest/gtest.h>

#include <QThread>
#include <atomic>

#include "configurator/command_set.h"
#include "sim/controller_group.h"
#include "tests/support/fake_clock.h"
#include "tests/support/link_rig.h"
#include "tests/support/pump_until.h"
#include "tests/support/qt_app.h"
#include "tests/support/recording_log.h"

namespace kv318::cli {
namespace {

using sim::ControllerGroup;
using sim::CountedBoards;
using sim::Firmware;

class UnitDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::EnsureApplication("cli_unit_directory_tests"); }

  // The directory over these boards, once it has looked at those present at start.
  std::unique_ptr<UnitDirectory> Directory(ControllerGroup& group) {
    auto directory = std::make_unique<UnitDirectory>(group, clock_, "www.kv318.example");
    EXPECT_TRUE(testing::PumpUntil([&] { return directory->Settled(); }));
    return directory;
  }

  testing::FakeClock clock_;
};

TEST_F(UnitDirectoryTest, EveryUnitPresentIsIdentifiedOnce) {
  auto boards = CountedBoards(3, 0x100);
  boards.push_back(CountedBoards(1, 0xABCDEF01, Firmware::kBootloader)[0]);
  boards.push_back(CountedBoards(1, 0x999)[0]);
  boards.back().vendor = "www.other.example";  // another maker's device: not ours to open
  ControllerGroup group(boards);
  auto directory = Directory(group);
  const auto present = directory->Present();
  ASSERT_EQ(present.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    const UnitInfo& unit = present[std::size_t(i)].info;
    EXPECT_EQ(unit.unique, 0x100u + std::uint32_t(i));
    EXPECT_EQ(unit.firmware, FirmwareKind::kApplication);
    EXPECT_EQ(unit.group, '0');
    EXPECT_EQ(unit.version, 1);
    EXPECT_EQ(unit.product, "KV318");
    EXPECT_EQ(unit.problem, "");
  }
  const UnitInfo& boot = present[3].info;
  EXPECT_EQ(boot.unique, 0xABCDEF01u);
  EXPECT_EQ(boot.firmware, FirmwareKind::kBootloader);
  EXPECT_EQ(boot.group, '2');
  EXPECT_EQ(boot.version, 2);
  EXPECT_EQ(boot.product, "KV318 Bootloader");
  // One identify request each, nothing else.
  for (int i = 0; i < 4; ++i) {
    const auto& trace = group.board(i).trace();
    ASSERT_EQ(trace.size(), 2u) << i;
    EXPECT_EQ(trace[0].report[1], 0x1D);
  }
  EXPECT_TRUE(group.board(4).trace().empty());
}

TEST_F(UnitDirectoryTest, AUnitThatDoesNotAnswerIsListedAsSuch) {
  ControllerGroup group(CountedBoards(2, 0x10));
  group.board(1).faults().silent = 3;  // every try of the identify goes unanswered
  auto directory = Directory(group);
  const auto present = directory->Present();
  ASSERT_EQ(present.size(), 2u);
  EXPECT_EQ(present[1].info.problem, "does not answer");
  EXPECT_FALSE(present[1].info.unique.has_value());
  EXPECT_FALSE(present[1].info.firmware.has_value());
  EXPECT_EQ(present[0].info.problem, "");
}

TEST_F(UnitDirectoryTest, AUnitThatLeavesIsNoLongerPresent) {
  ControllerGroup group(CountedBoards(2, 0x10));
  auto directory = Directory(group);
  ASSERT_EQ(directory->Present().size(), 2u);
  group.member(0).Unplug();
  ASSERT_TRUE(testing::PumpUntil([&] { return directory->Present().size() == 1; }));
  EXPECT_EQ(directory->Present()[0].info.unique, 0x11u);
  group.member(0).Plug();
  ASSERT_TRUE(testing::PumpUntil([&] { return directory->Present().size() == 2; }));
}

// A worker restarts its unit into the bootloader and waits for it there, while the main thread
// goes on with its event loop; the unit that comes back answers the worker directly.
TEST_F(UnitDirectoryTest, AWorkerFindsItsUnitAgainAfterARestart) {
  ControllerGroup group(CountedBoards(2, 0x10));
  auto directory = Directory(group);
  const auto present = directory->Present();
  ASSERT_EQ(present.size(), 2u);

  std::atomic<bool> stop{false};
  UnitDirectory::Entry found;
  bool other_untouched = false;
  std::unique_ptr<QThread> worker(QThread::create([&] {
    testing::LinkRig rig(present[1].device);
    const std::uint64_t mark = directory->ArrivalMark();
    configurator::ConfiguratorCommands(rig.link).Reboot();
    found = directory
                ->WaitForReturn(mark, present[1].info, FirmwareKind::kBootloader,
                                std::chrono::seconds(10), stop)
                .entry;
    other_untouched = group.board(0).firmware() == Firmware::kApplication;
  }));
  worker->start();
  ASSERT_TRUE(testing::PumpUntil([&] { return worker->isFinished(); }, 15000));
  ASSERT_NE(found.device, nullptr);
  EXPECT_EQ(found.info.unique, 0x11u);
  EXPECT_EQ(found.info.firmware, FirmwareKind::kBootloader);
  EXPECT_TRUE(other_untouched);
  EXPECT_EQ(group.board(1).firmware(), Firmware::kBootloader);
}

TEST_F(UnitDirectoryTest, WaitingForAUnitThatDoesNotComeEndsAtTheTimeOrTheStop) {
  ControllerGroup group(CountedBoards(1, 0x10));
  auto directory = Directory(group);
  std::atomic<bool> stop{false};
  // The unit is present, but it has not come back since the mark: that is what is awaited.
  const auto start = std::chrono::steady_clock::now();
  const UnitInfo unit = directory->Present().at(0).info;
  const auto none =
      directory->WaitForReturn(directory->ArrivalMark(), unit, FirmwareKind::kApplication,
                               std::chrono::milliseconds(120), stop);
  EXPECT_EQ(none.entry.device, nullptr);
  EXPECT_EQ(none.twin, "");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(120));

  stop = true;
  const auto stopped = directory->WaitForReturn(
      directory->ArrivalMark(), unit, FirmwareKind::kApplication, std::chrono::seconds(60), stop);
  EXPECT_EQ(stopped.entry.device, nullptr);
}

TEST_F(UnitDirectoryTest, EveryUnitCarriesItsPortAcrossARestart) {
  ControllerGroup group(CountedBoards(2, 0x10), nullptr, {"1-2.1", "1-2.2"});
  auto directory = Directory(group);
  const auto present = directory->Present();
  ASSERT_EQ(present.size(), 2u);
  EXPECT_EQ(present[0].info.port, "1-2.1");
  EXPECT_EQ(present[1].info.port, "1-2.2");
  EXPECT_FALSE(present[0].info.named_by_port);
  std::atomic<bool> stop{false};
  UnitDirectory::Return back;
  std::unique_ptr<QThread> worker(QThread::create([&] {
    testing::LinkRig rig(present[1].device);
    const std::uint64_t mark = directory->ArrivalMark();
    configurator::ConfiguratorCommands(rig.link).Reboot();
    back = directory->WaitForReturn(mark, present[1].info, FirmwareKind::kBootloader,
                                    std::chrono::seconds(10), stop);
  }));
  worker->start();
  ASSERT_TRUE(testing::PumpUntil([&] { return worker->isFinished(); }, 15000));
  ASSERT_NE(back.entry.device, nullptr);
  EXPECT_EQ(back.entry.info.port, "1-2.2");
  EXPECT_NE(back.entry.info.path, present[1].info.path);
}

// Units fresh from assembly share a number. While the unit at work is away in its restart, a
// second one of its number is plugged in, and comes before it: on another port it is passed over,
// even in the bootloader the unit is awaited in, and the unit is found again on its own port;
// where no port tells them apart (none known, or the same one) the second, in its application,
// shows it is another unit: the wait ends saying so, rather than take it for the unit.
TEST_F(UnitDirectoryTest, ASecondUnitOfTheSameNumberIsNeverTakenForTheOneAway) {
  struct Case {
    const char* name;
    std::vector<std::string> ports;
    Firmware second;  // what the second runs
    bool found;       // else the twin is told
  };
  const std::vector<Case> cases = {
      {"two ports", {"1-2.1", "1-2.2"}, Firmware::kBootloader, true},
      {"two ports, in its application", {"1-2.1", "1-2.2"}, Firmware::kApplication, true},
      {"one port", {"x", "x"}, Firmware::kApplication, false},
      {"no ports", {}, Firmware::kApplication, false},
  };
  for (const Case& c : cases) {
    std::vector<sim::VirtualKv318::Settings> boards = CountedBoards(2, 0x11);
    boards[1].unique_number = 0x11;
    boards[1].firmware = c.second;
    ControllerGroup group(boards, nullptr, c.ports);
    // The unit at work comes back slowly; the second is plugged in meanwhile.
    group.member(0).replug_delay_ms = 400;
    group.member(1).Unplug();
    auto directory = Directory(group);
    ASSERT_TRUE(testing::PumpUntil([&] { return directory->Present().size() == 1; })) << c.name;
    const UnitDirectory::Entry unit = directory->Present()[0];
    ASSERT_EQ(unit.info.port, c.ports.empty() ? "" : c.ports[0]) << c.name;

    std::atomic<bool> stop{false};
    UnitDirectory::Return back;
    std::atomic<bool> sent{false};
    std::unique_ptr<QThread> worker(QThread::create([&] {
      testing::LinkRig rig(unit.device);
      const std::uint64_t mark = directory->ArrivalMark();
      configurator::ConfiguratorCommands(rig.link).Reboot();
      sent = true;
      back = directory->WaitForReturn(mark, unit.info, FirmwareKind::kBootloader,
                                      std::chrono::seconds(10), stop);
    }));
    worker->start();
    ASSERT_TRUE(testing::PumpUntil([&] { return sent.load(); })) << c.name;
    group.member(1).Plug();
    ASSERT_TRUE(testing::PumpUntil([&] { return worker->isFinished(); }, 15000)) << c.name;
    if (c.found) {
      ASSERT_NE(back.entry.device, nullptr) << c.name;
      EXPECT_EQ(back.entry.info.port, c.ports[0]) << c.name;
      EXPECT_EQ(back.entry.info.firmware, FirmwareKind::kBootloader) << c.name;
      EXPECT_EQ(back.twin, "") << c.name;
    } else {
      EXPECT_EQ(back.entry.device, nullptr) << c.name;
      EXPECT_NE(back.twin.find("virtual:"), std::string::npos) << c.name << ": " << back.twin;
    }
    // The second unit heard its identify request and nothing else.
    EXPECT_EQ(group.board(1).firmware(), c.second) << c.name;
    EXPECT_EQ(group.board(1).trace().size(), 2u) << c.name;
    // The twins on two ports are two units, each named by its port.
    if (c.found) {
      ASSERT_TRUE(testing::PumpUntil([&] { return directory->Present().size() == 2; })) << c.name;
      for (const auto& entry : directory->Present()) {
        EXPECT_EQ(UnitName(entry.info), "0x00000011@" + entry.info.port) << c.name;
      }
    }
  }
}

}  // namespace
}  // namespace kv318::cli
