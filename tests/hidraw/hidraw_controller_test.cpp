// The hidraw controller and its devices on emulated hidraw nodes: real libudev enumeration and
// monitor, real hidapi ioctls, the virtual board behind the node.
#include "link/hidraw/hidraw_controller.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "link/hid_device_controller.h"
#include "sim/hidraw/hidraw_testbed.h"
#include "tests/support/pump_until.h"
#include "tests/support/qt_app.h"

namespace kv318 {
namespace {

using namespace std::chrono_literals;
using sim::Firmware;
using sim::HidrawTestbed;
using testing::PumpFor;
using testing::PumpUntil;

constexpr std::uint8_t kIdentify = 0x1D;
constexpr std::uint8_t kRestart = 0xAA;

// What the controller announced, in order.
struct Announcements {
  struct Event {
    bool arrival;
    HidDevicePtr device;
  };
  std::vector<Event> events;

  void Watch(HidDeviceController& controller) {
    QObject::connect(&controller, &HidDeviceController::Arrival, [this](HidDevicePtr device) {
      events.push_back({true, device});
    });
    QObject::connect(&controller, &HidDeviceController::Removal, [this](HidDevicePtr device) {
      events.push_back({false, device});
    });
  }
  int Count(bool arrival) const {
    int n = 0;
    for (const auto& event : events) n += event.arrival == arrival ? 1 : 0;
    return n;
  }
};

// The group code the device gives in its identify reply, or 0 when the exchange failed.
std::uint8_t GroupCode(HidDevice& device) {
  Report request{};
  request[1] = kIdentify;
  Report reply{};
  if (!device.SetFeature(request) || !device.GetFeature(reply) || reply[1] != kIdentify) return 0;
  return reply[2];
}

HidrawTestbed::BoardOptions Board(Firmware firmware) {
  HidrawTestbed::BoardOptions options;
  options.settings.firmware = firmware;
  return options;
}

class HidrawEnvironment : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::EnsureApplication("hidraw_controller_tests"); }
  void SetUp() override {
    if (!HidrawTestbed::PreloadActive()) GTEST_SKIP() << "needs umockdev-wrapper";
    testbed_ = std::make_unique<HidrawTestbed>();
  }
  void TearDown() override {
    controller_.reset();
    testbed_.reset();
    ::unsetenv("KV318_HOTPLUG");
  }

  // The controller, learning of hot-plug the way `hotplug` names ("monitor" or "poll").
  void StartController(const char* hotplug = "poll") {
    ::setenv("KV318_HOTPLUG", hotplug, 1);
    controller_ = CreateHidrawController();
    seen_.Watch(*controller_);
  }

  std::unique_ptr<HidrawTestbed> testbed_;
  std::unique_ptr<HidDeviceController> controller_;
  Announcements seen_;
};

class HidrawHotplug : public HidrawEnvironment,
                      public ::testing::WithParamInterface<const char*> {};

TEST_P(HidrawHotplug, BoardsPresentAtStartArriveWithTheirStringsAndAnswerOnTheirNodes) {
  testbed_->AddBoard(Board(Firmware::kApplication));
  testbed_->AddBoard(Board(Firmware::kBootloader));
  StartController(GetParam());
  EXPECT_TRUE(seen_.events.empty());  // not before the event loop runs
  ASSERT_TRUE(PumpUntil([&] { return seen_.events.size() == 2; }));
  std::map<std::string, HidDevicePtr> by_node;
  for (const auto& event : seen_.events) {
    ASSERT_TRUE(event.arrival);
    by_node[event.device->Path()] = event.device;
  }
  ASSERT_EQ(by_node.count(testbed_->NodeOf(0)), 1u);
  ASSERT_EQ(by_node.count(testbed_->NodeOf(1)), 1u);
  HidDevice& application = *by_node[testbed_->NodeOf(0)];
  HidDevice& bootloader = *by_node[testbed_->NodeOf(1)];
  EXPECT_EQ(application.VendorName(), "www.kv318.example");
  EXPECT_EQ(application.ProductName(), "KV318");
  EXPECT_EQ(bootloader.ProductName(), "KV318 Bootloader");
  ASSERT_TRUE(application.OpenFile());
  EXPECT_EQ(GroupCode(application), '0');
  EXPECT_EQ(GroupCode(bootloader), '2');  // opens on first use
  EXPECT_TRUE(application.CloseFile());
}

// The kernel gives a returning device the lowest free minor: the node path alone cannot tell the
// old enumeration from the new one. Whether the controller looks between the two or only after
// both (events drained together, or a poll that misses the gap), it is one removal and one
// arrival, and the old object fails while the new one answers.
TEST_P(HidrawHotplug, ARestartOntoTheSameNodeIsOneRemovalAndOneArrival) {
  struct Case {
    const char* name;
    std::chrono::milliseconds replug_delay;
    bool look_between;  // let the event loop run while the board is away
  };
  for (const Case& c : {Case{"looked at while away", 600ms, true},
                        Case{"away and back before a look", 50ms, false}}) {
    SCOPED_TRACE(c.name);
    controller_.reset();
    testbed_.reset();  // before the next is made: it takes the environment with it
    testbed_ = std::make_unique<HidrawTestbed>();
    auto options = Board(Firmware::kApplication);
    options.replug_delay = c.replug_delay;
    testbed_->AddBoard(options);
    seen_ = {};
    StartController(GetParam());
    ASSERT_TRUE(PumpUntil([&] { return seen_.events.size() == 1; }));
    HidDevicePtr before = seen_.events[0].device;
    ASSERT_TRUE(before->OpenFile());

    Report restart{};
    restart[1] = kRestart;
    ASSERT_TRUE(before->SetFeature(restart));
    if (c.look_between) {
      ASSERT_TRUE(PumpUntil([&] { return seen_.events.size() == 2; }, 5000));
      EXPECT_EQ(testbed_->Arrivals(0), 1) << "the removal was seen while the board was away";
    } else {
      // Nothing runs on the event loop until the board is back on its node.
      ASSERT_TRUE(testbed_->WaitFor([&] { return testbed_->Arrivals(0) == 2; }, 5000ms));
    }
    ASSERT_TRUE(PumpUntil([&] { return seen_.events.size() == 3; }, 5000));
    PumpFor(300);  // and nothing more comes
    ASSERT_EQ(seen_.events.size(), 3u);
    EXPECT_FALSE(seen_.events[1].arrival);
    EXPECT_EQ(seen_.events[1].device, before);
    ASSERT_TRUE(seen_.events[2].arrival);
    HidDevicePtr after = seen_.events[2].device;
    EXPECT_NE(after, before);
    EXPECT_EQ(after->Path(), before->Path());
    EXPECT_EQ(after->ProductName(), "KV318 Bootloader");

    EXPECT_EQ(GroupCode(*before), 0) << "the old handle must not reach the new enumeration";
    EXPECT_EQ(GroupCode(*after), '2');
  }
}

TEST_P(HidrawHotplug, UnplugAndPlugOfOneOfTwoBoardsConcernOnlyIt) {
  testbed_->AddBoard(Board(Firmware::kApplication));
  testbed_->AddBoard(Board(Firmware::kApplication));
  StartController(GetParam());
  ASSERT_TRUE(PumpUntil([&] { return seen_.events.size() == 2; }));
  const std::string second = testbed_->NodeOf(1);
  testbed_->Unplug(1);
  ASSERT_TRUE(PumpUntil([&] { return seen_.events.size() == 3; }));
  EXPECT_FALSE(seen_.events[2].arrival);
  EXPECT_EQ(seen_.events[2].device->Path(), second);
  testbed_->Plug(1);
  ASSERT_TRUE(PumpUntil([&] { return seen_.events.size() == 4; }));
  EXPECT_TRUE(seen_.events[3].arrival);
  EXPECT_EQ(seen_.events[3].device->Path(), second);
  PumpFor(300);
  EXPECT_EQ(seen_.events.size(), 4u);
}

// Boards on the places of a hub, one below a second hub, one on a root port: each device names
// its port as the kernel names the USB device (bus and port chain), and keeps it across its restart
// into the bootloader, a new enumeration with a new device number, and its start back into the
// application.
TEST_P(HidrawHotplug, EveryDeviceNamesItsPortAndKeepsItAcrossRestarts) {
  const std::vector<std::string> ports = {"2.1", "2.3", "2.4.2", "3"};
  for (const std::string& port : ports) {
    auto options = Board(Firmware::kApplication);
    options.port = port;
    options.replug_delay = 100ms;
    testbed_->AddBoard(options);
  }
  StartController(GetParam());
  ASSERT_TRUE(PumpUntil([&] { return seen_.events.size() == ports.size(); }));
  std::map<std::string, HidDevicePtr> by_node;
  for (const auto& event : seen_.events) by_node[event.device->Path()] = event.device;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    EXPECT_EQ(by_node.at(testbed_->NodeOf(int(i)))->Port(), "1-" + ports[i]);
  }
  // Laid out as the kernel lays it out: the board's USB device below the hubs on its way.
  EXPECT_TRUE(std::filesystem::is_directory(testbed_->RootDir() +
                                            "/sys/devices/usb1/1-2/1-2.4/1-2.4.2/1-2.4.2:1.0"));

  // The board on place 3 of the hub: into its bootloader and back.
  HidDevicePtr device = by_node.at(testbed_->NodeOf(1));
  for (const std::uint8_t command : {kRestart, std::uint8_t{0xA0}}) {
    const std::size_t before = seen_.events.size();
    Report request{};
    request[1] = command;
    ASSERT_TRUE(device->SetFeature(request));
    Report reply{};
    // The bootloader leaves once its reply is read.
    if (command != kRestart) {
      ASSERT_TRUE(device->GetFeature(reply));
    }
    ASSERT_TRUE(PumpUntil([&] { return seen_.events.size() == before + 2; }, 5000))
        << int(command) << ": " << seen_.events.size() - before << " events, "
        << testbed_->Arrivals(1) << " arrivals, " << testbed_->Departures(1) << " departures";
    ASSERT_TRUE(seen_.events.back().arrival);
    device = seen_.events.back().device;
    EXPECT_EQ(device->Port(), "1-2.3");
    EXPECT_EQ(GroupCode(*device), command == kRestart ? '2' : '0');
  }
  EXPECT_EQ(testbed_->Arrivals(1), 3);
}

INSTANTIATE_TEST_SUITE_P(Hotplug, HidrawHotplug, ::testing::Values("monitor", "poll"));

TEST(UsbPortPath, IsTheBusAndThePortChain) {
  EXPECT_EQ(UsbPortPath("1", "2.3"), "1-2.3");
  EXPECT_EQ(UsbPortPath("3", "4"), "3-4");
  EXPECT_EQ(UsbPortPath("12", "1.2.3.4"), "12-1.2.3.4");
  for (const auto& [bus, devpath] :
       std::vector<std::pair<std::string, std::string>>{{"", "2"},
                                                        {"1", ""},
                                                        {"1", "0"},
                                                        {"x", "2"},
                                                        {"1", "2..3"},
                                                        {"1", ".2"},
                                                        {"1", "2."},
                                                        {"1", "2/../3"},
                                                        {"1-", "2"}}) {
    EXPECT_EQ(UsbPortPath(bus, devpath), "") << bus << " " << devpath;
  }
}

// While a program still holds the old node open, the kernel cannot hand it out again, and the
// device comes back on the next one.
TEST_F(HidrawEnvironment, ABoardThatComesBackOnAnotherNodeLeavesTheOldOneAndArrivesOnTheNew) {
  auto options = Board(Firmware::kBootloader);
  options.return_on_same_node = false;
  testbed_->AddBoard(options);
  StartController("monitor");
  ASSERT_TRUE(PumpUntil([&] { return seen_.events.size() == 1; }));
  const std::string first = seen_.events[0].device->Path();
  Report start_application{};
  start_application[1] = 0xA0;
  Report reply{};
  ASSERT_TRUE(seen_.events[0].device->SetFeature(start_application));
  ASSERT_TRUE(seen_.events[0].device->GetFeature(reply));  // the bootloader leaves once read
  ASSERT_TRUE(PumpUntil([&] { return seen_.events.size() == 3; }, 5000));
  EXPECT_FALSE(seen_.events[1].arrival);
  EXPECT_EQ(seen_.events[1].device->Path(), first);
  EXPECT_TRUE(seen_.events[2].arrival);
  EXPECT_NE(seen_.events[2].device->Path(), first);
  EXPECT_EQ(GroupCode(*seen_.events[2].device), '0');
}

// hidapi gives no string for a missing manufacturer; the device is still announced, nameless.
TEST_F(HidrawEnvironment, ADeviceWithoutAManufacturerStringArrivesWithAnEmptyVendorName) {
  auto options = Board(Firmware::kApplication);
  options.manufacturer_string = false;
  testbed_->AddBoard(options);
  StartController();
  ASSERT_TRUE(PumpUntil([&] { return seen_.events.size() == 1; }));
  EXPECT_EQ(seen_.events[0].device->VendorName(), "");
  EXPECT_EQ(seen_.events[0].device->ProductName(), "KV318");
}

// Failures as the kernel reports them end the transfer with false, one transfer at a time: the
// next one reaches the board again. A short transfer is a failure too. The device tells the
// kernel's errno (none for a short transfer).
TEST_F(HidrawEnvironment, KernelTransferErrorsAndShortTransfersAreFailedTransfers) {
  using On = HidrawTestbed::IoctlFault::On;
  struct Case {
    const char* name;
    HidrawTestbed::IoctlFault fault;
  };
  const Case cases[] = {
      {"stalled set", {On::kSetFeature, EPIPE, -1, 0ms, 1}},
      {"stalled get", {On::kGetFeature, EPIPE, -1, 0ms, 1}},
      {"timed out set", {On::kSetFeature, ETIMEDOUT, -1, 20ms, 1}},
      {"timed out get", {On::kGetFeature, ETIMEDOUT, -1, 20ms, 1}},
      {"I/O error", {On::kGetFeature, EIO, -1, 0ms, 1}},
      {"device gone", {On::kSetFeature, ENODEV, -1, 0ms, 1}},
      {"short set", {On::kSetFeature, 0, 5, 0ms, 1}},
      {"short get", {On::kGetFeature, 0, 5, 0ms, 1}},
      {"empty get", {On::kGetFeature, 0, 0, 0ms, 1}},
  };
  testbed_->AddBoard(Board(Firmware::kBootloader));
  StartController();
  ASSERT_TRUE(PumpUntil([&] { return seen_.events.size() == 1; }));
  HidDevice& device = *seen_.events[0].device;
  ASSERT_TRUE(device.OpenFile());
  Report request{};
  request[1] = kIdentify;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testbed_->InjectFault(0, c.fault);
    Report reply{};
    reply.fill(0xEE);
    if (c.fault.on == On::kSetFeature) {
      EXPECT_FALSE(device.SetFeature(request));
    } else {
      ASSERT_TRUE(device.SetFeature(request));
      EXPECT_FALSE(device.GetFeature(reply));
      EXPECT_EQ(reply[1], 0xEE) << "a failed read leaves the caller's report alone";
    }
    EXPECT_EQ(device.LastErrno(), c.fault.error);
    EXPECT_EQ(GroupCode(device), '2') << "the next transfer goes through";
  }
}

// Handles opened before an unplug fail for good; opening the node again is what works, once the
// device is back.
TEST_F(HidrawEnvironment, AHandleOfAnUnpluggedDeviceFailsAndOpeningAMissingNodeFails) {
  testbed_->AddBoard(Board(Firmware::kApplication));
  StartController();
  ASSERT_TRUE(PumpUntil([&] { return seen_.events.size() == 1; }));
  HidDevicePtr device = seen_.events[0].device;
  ASSERT_TRUE(device->OpenFile());
  testbed_->Unplug(0);
  EXPECT_EQ(GroupCode(*device), 0);
  EXPECT_TRUE(device->CloseFile());
  EXPECT_FALSE(device->OpenFile());
  EXPECT_FALSE(device->AccessDenied());
  ASSERT_TRUE(PumpUntil([&] { return seen_.events.size() == 2; }));
  testbed_->Plug(0);
  ASSERT_TRUE(PumpUntil([&] { return seen_.events.size() == 3; }));
  EXPECT_EQ(GroupCode(*seen_.events[2].device), '0');
}

// The node's lock is an flock, so it keeps out every other open file of the node: another
// device object of this process, and another process of the same test bed (util-linux's flock
// stands in for another program). Counted within one object; it goes with the node, and a board
// that comes back on the same node name brings a free lock.
TEST_F(HidrawEnvironment, TheNodesLockKeepsOutOtherHandlesAndOtherProcesses) {
  using State = HidDevice::LockState;
  const int board = testbed_->AddBoard(Board(Firmware::kApplication));
  const std::string node = testbed_->NodeOf(board);
  const HidDevicePtr mine = CreateHidrawDevice(node, "www.kv318.example", "KV318");
  const HidDevicePtr other = CreateHidrawDevice(node, "www.kv318.example", "KV318");

  EXPECT_EQ(mine->TryLock(), State::kTaken);
  EXPECT_EQ(mine->TryLock(), State::kTaken);
  EXPECT_EQ(other->TryLock(), State::kHeldElsewhere);
  // The lock is advisory: the other handle's exchanges still reach the board.
  EXPECT_EQ(GroupCode(*other), '0');
  mine->Unlock();
  EXPECT_EQ(other->TryLock(), State::kHeldElsewhere) << "still counted once";
  mine->Unlock();
  ASSERT_EQ(other->TryLock(), State::kTaken);

  // Another process, while this one holds it and once this one has let it go.
  const auto flock_exit = [&] {
    std::string command;
    for (const auto& [name, value] : testbed_->ChildEnvironment()) {
      command += name + "='" + value + "' ";
    }
    command += "flock --nonblock --conflict-exit-code 99 " + node + " true";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(flock_exit(), 99);
  other->Unlock();
  EXPECT_EQ(flock_exit(), 0);

  // Held by another process: this one finds it held elsewhere until that one ends.
  std::string command;
  for (const auto& [name, value] : testbed_->ChildEnvironment()) {
    command += name + "='" + value + "' ";
  }
  const std::string marker = testbed_->RootDir() + "/held";
  command += "flock --nonblock " + node + " sh -c 'touch " + marker + "; sleep 1' &";
  ASSERT_EQ(std::system(command.c_str()), 0);
  ASSERT_TRUE(PumpUntil([&] { return ::access(marker.c_str(), F_OK) == 0; }, 5000));
  EXPECT_EQ(mine->TryLock(), State::kHeldElsewhere);
  EXPECT_TRUE(PumpUntil([&] { return mine->TryLock() == State::kTaken; }, 5000));

  // The node goes with a restart; the board is back on the same name with a free lock, while
  // the old object still holds the old node's.
  Report restart{};
  restart[1] = kRestart;
  ASSERT_TRUE(mine->SetFeature(restart));
  ASSERT_TRUE(testbed_->WaitFor([&] { return testbed_->Arrivals(board) == 2; }, 5s));
  ASSERT_EQ(testbed_->NodeOf(board), node);
  const HidDevicePtr returned = CreateHidrawDevice(node, "www.kv318.example", "KV318 Bootloader");
  EXPECT_EQ(returned->TryLock(), State::kTaken);
  returned->Unlock();
  mine->Unlock();

  // A node that is not there has nothing to lock.
  EXPECT_EQ(CreateHidrawDevice("/dev/hidraw99", "", "")->TryLock(), State::kUnavailable);
}

}  // namespace
}  // namespace kv318
