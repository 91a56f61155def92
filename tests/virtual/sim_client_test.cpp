// The virtual-device client against a real kv318-sim process over a real socket.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <atomic>
#include <memory>
#include <thread>

#include "link/virtual/virtual_device_controller.h"
#include "tests/support/reports.h"
#include "tests/virtual/sim_process.h"
#include "tests/virtual/virtual_test_support.h"

namespace kv318 {
namespace {

using testing::EnsureApplication;
using testing::MakeReport;
using testing::Recorder;
using testing::RunUntil;
using testing::SimProcess;

constexpr std::uint8_t kIdentify = 0x1D;
constexpr std::uint8_t kRestart = 0xAA;

class SimClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { EnsureApplication("virtual_device_tests"); }

  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    socket_path = dir.filePath("sim.sock");
  }

  std::unique_ptr<HidDeviceController> Connect() {
    auto controller = CreateVirtualDeviceController(socket_path.toStdString());
    recorder.Watch(*controller);
    return controller;
  }

  bool StartSim(const QStringList& args = {}) {
    sim = std::make_unique<SimProcess>(socket_path);
    const bool started = sim->Start(args);
    if (!started) ADD_FAILURE() << sim->output() << sim->errors();
    return started;
  }

  QTemporaryDir dir;
  QString socket_path;
  std::unique_ptr<SimProcess> sim;
  Recorder recorder;
};

TEST_F(SimClientTest, DevicePresentAtStartArrivesOnceTheLoopRunsAndBeforeATimer) {
  ASSERT_TRUE(StartSim());
  auto controller = Connect();
  EXPECT_TRUE(recorder.entries.empty()) << "nothing may be emitted inside the constructor";
  QTimer::singleShot(0, [&] { recorder.Mark("timer"); });

  ASSERT_TRUE(RunUntil([&] { return recorder.Count("timer") == 1; }));
  EXPECT_EQ(recorder.Kinds(), (std::vector<std::string>{"arrival", "timer"}));
  const HidDevicePtr device = recorder.Nth("arrival", 0);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->VendorName(), "www.kv318.example");
  EXPECT_EQ(device->ProductName(), "KV318");
  EXPECT_EQ(device->Path(), "virtual:1");
  EXPECT_FALSE(device->IsOpen());
}

TEST_F(SimClientTest, IdentifyExchangeMovesTheBoardsBytes) {
  const QString trace = dir.filePath("trace.txt");
  ASSERT_TRUE(StartSim({"--app-version", "263", "--unique", "0x0A0B0C0D", "--vendor", "ООО Тест",
                        "--trace", trace}));
  auto controller = Connect();
  ASSERT_TRUE(RunUntil([&] { return recorder.Count("arrival") == 1; }));
  const HidDevicePtr device = recorder.Nth("arrival", 0);
  EXPECT_EQ(device->VendorName(), "ООО Тест");

  // The feature calls open the device themselves, as the platform's do.
  ASSERT_TRUE(device->SetFeature(MakeReport({kIdentify})));
  EXPECT_TRUE(device->IsOpen());
  Report reply{};
  ASSERT_TRUE(device->GetFeature(reply));
  // Group code '0', version 263 low byte first, unique number high byte first.
  EXPECT_EQ(ToHex(reply), "001d3007010a0b0c0d");
  EXPECT_TRUE(device->CloseFile());
  EXPECT_FALSE(device->IsOpen());

  sim->Stop();
  QFile file(trace);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray text = file.readAll();
  EXPECT_TRUE(text.contains(" set 001d00000000000000 ok\n")) << text.toStdString();
  EXPECT_TRUE(text.contains(" get 001d3007010a0b0c0d ok\n")) << text.toStdString();
}

TEST_F(SimClientTest, UnplugRemovesTheSameObjectAndPlugBringsANewOne) {
  ASSERT_TRUE(StartSim());
  auto controller = Connect();
  ASSERT_TRUE(RunUntil([&] { return recorder.Count("arrival") == 1; }));
  const HidDevicePtr first = recorder.Nth("arrival", 0);
  ASSERT_TRUE(first->OpenFile());

  sim->Command("unplug");
  ASSERT_TRUE(RunUntil([&] { return recorder.Count("removal") == 1; }));
  EXPECT_EQ(recorder.Nth("removal", 0), first);
  EXPECT_EQ(first->ProductName(), "KV318");  // still readable after the removal
  Report report{};
  EXPECT_FALSE(first->SetFeature(MakeReport({kIdentify})));
  EXPECT_FALSE(first->GetFeature(report));
  EXPECT_TRUE(first->CloseFile());  // a handle of a gone device closes without error

  sim->Command("plug");
  ASSERT_TRUE(RunUntil([&] { return recorder.Count("arrival") == 2; }));
  const HidDevicePtr second = recorder.Nth("arrival", 1);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->Path(), "virtual:2");  // ids are never reused
  EXPECT_TRUE(second->SetFeature(MakeReport({kIdentify})));
  EXPECT_TRUE(second->GetFeature(report));
  EXPECT_EQ(report[1], kIdentify);
  EXPECT_EQ(recorder.Kinds(), (std::vector<std::string>{"arrival", "removal", "arrival"}));
}

// Each board is on a port of its own, virtual-N by default or as --ports names it (an empty item:
// none), and arrives on it again after a restart.
TEST_F(SimClientTest, EveryBoardArrivesWithItsPortAndKeepsItAcrossARestart) {
  struct Case {
    QStringList args;
    std::vector<std::string> ports;
  };
  const Case cases[] = {
      {{"--boards", "2"}, {"virtual-1", "virtual-2"}},
      {{"--boards", "3", "--ports", "1-2.1,,1-2.1"}, {"1-2.1", "", "1-2.1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.join(' ').toStdString());
    recorder.entries.clear();
    ASSERT_TRUE(StartSim(c.args + QStringList{"--replug-delay-ms", "50"}));
    auto controller = Connect();
    ASSERT_TRUE(RunUntil([&] { return recorder.Count("arrival") == int(c.ports.size()); }));
    std::vector<std::string> ports;
    for (std::size_t i = 0; i < c.ports.size(); ++i) {
      ports.push_back(recorder.Nth("arrival", int(i))->Port());
    }
    EXPECT_EQ(ports, c.ports);
    const HidDevicePtr last = recorder.Nth("arrival", int(c.ports.size()) - 1);
    ASSERT_TRUE(last->SetFeature(MakeReport({kRestart})));
    ASSERT_TRUE(RunUntil([&] { return recorder.Count("arrival") == int(c.ports.size()) + 1; }));
    const HidDevicePtr back = recorder.Nth("arrival", int(c.ports.size()));
    EXPECT_EQ(back->ProductName(), "KV318 Bootloader");
    EXPECT_EQ(back->Port(), c.ports.back());
    controller.reset();
    sim->Stop();
  }
}

TEST_F(SimClientTest, RestartLeavesAndComesBackAsTheBootloader) {
  ASSERT_TRUE(StartSim({"--replug-delay-ms", "100"}));
  auto controller = Connect();
  ASSERT_TRUE(RunUntil([&] { return recorder.Count("arrival") == 1; }));
  const HidDevicePtr application = recorder.Nth("arrival", 0);

  ASSERT_TRUE(application->SetFeature(MakeReport({kRestart})));
  ASSERT_TRUE(RunUntil([&] { return recorder.Count("arrival") == 2; }));
  EXPECT_EQ(recorder.Kinds(), (std::vector<std::string>{"arrival", "removal", "arrival"}));
  EXPECT_EQ(recorder.Nth("removal", 0), application);
  const HidDevicePtr bootloader = recorder.Nth("arrival", 1);
  EXPECT_EQ(bootloader->ProductName(), "KV318 Bootloader");
  EXPECT_EQ(bootloader->VendorName(), "www.kv318.example");

  Report reply{};
  ASSERT_TRUE(bootloader->SetFeature(MakeReport({kIdentify})));
  ASSERT_TRUE(bootloader->GetFeature(reply));
  EXPECT_EQ(reply[2], '2');
  EXPECT_EQ(sim->Status().substr(0, 16), "mode=bootloader ");
}

TEST_F(SimClientTest, ServerGoneRemovesEveryDeviceAndTheClientReconnects) {
  ASSERT_TRUE(StartSim());
  auto controller = Connect();
  ASSERT_TRUE(RunUntil([&] { return recorder.Count("arrival") == 1; }));
  const HidDevicePtr before = recorder.Nth("arrival", 0);
  ASSERT_TRUE(before->OpenFile());

  sim->Stop();
  EXPECT_FALSE(QFile::exists(socket_path)) << "the server removes its socket when it ends";
  ASSERT_TRUE(RunUntil([&] { return recorder.Count("removal") == 1; }));
  EXPECT_EQ(recorder.Nth("removal", 0), before);
  EXPECT_FALSE(before->IsOpen());
  EXPECT_FALSE(before->SetFeature(MakeReport({kIdentify})));

  // A new server on the same path: its IDs start again, but the old object stays gone.
  ASSERT_TRUE(StartSim());
  ASSERT_TRUE(RunUntil([&] { return recorder.Count("arrival") == 2; }, 5000));
  const HidDevicePtr after = recorder.Nth("arrival", 1);
  EXPECT_NE(after, before);
  EXPECT_EQ(after->Path(), "virtual:1");
  EXPECT_TRUE(after->SetFeature(MakeReport({kIdentify})));
  EXPECT_FALSE(before->SetFeature(MakeReport({kIdentify})));
  EXPECT_EQ(recorder.Count("removal"), 1);
}

// kv318ctl's workers: each thread exchanges with its device over a connection of its own, while
// the controller's connection keeps reporting arrivals and removals. Board 1 holds each transfer
// for a second; board 2, asked meanwhile from another thread, answers at once all the same: the
// server does not make one board wait for another's latency.
TEST_F(SimClientTest, DevicesAreExchangedWithFromOtherThreadsOverConnectionsOfTheirOwn) {
  ASSERT_TRUE(StartSim({"--boards", "2", "--unique", "0x11,0x22", "--fault", "1:latency-ms=1000",
                        "--replug-delay-ms", "50"}));
  auto controller = Connect();
  ASSERT_TRUE(RunUntil([&] { return recorder.Count("arrival") == 2; }));
  const HidDevicePtr slow = recorder.Nth("arrival", 0);
  const HidDevicePtr quick = recorder.Nth("arrival", 1);

  std::atomic<bool> slow_sent{false};
  std::atomic<bool> slow_done{false};
  bool slow_ok = false;
  int quick_good = 0;
  bool slow_pending_when_quick_done = false;
  bool restarted = false;
  std::thread slow_thread([&] {
    if (slow->OpenFile()) {
      slow_sent = true;
      slow_ok = slow->SetFeature(MakeReport({kIdentify}));
    }
    slow_sent = true;
    slow_done = true;
  });
  std::thread quick_thread([&] {
    while (!slow_sent) std::this_thread::yield();
    for (int n = 0; n < 5; ++n) {
      Report reply{};
      if (quick->SetFeature(MakeReport({kIdentify})) && quick->GetFeature(reply) &&
          reply[8] == 0x22) {
        ++quick_good;
      }
    }
    slow_pending_when_quick_done = !slow_done;
    restarted = quick->SetFeature(MakeReport({kRestart}));
  });
  // The threads need nothing of this one: it waits for them without running its event loop.
  quick_thread.join();
  slow_thread.join();
  EXPECT_TRUE(slow_ok);
  EXPECT_EQ(quick_good, 5);
  EXPECT_TRUE(slow_pending_when_quick_done) << "board 2 waited for board 1's latency";
  EXPECT_TRUE(restarted);

  // The restart is reported by the controller's connection, on this thread.
  ASSERT_TRUE(RunUntil([&] { return recorder.Count("arrival") == 3; }));
  EXPECT_EQ(recorder.Kinds(),
            (std::vector<std::string>{"arrival", "arrival", "removal", "arrival"}));
  EXPECT_EQ(recorder.Nth("removal", 0), quick);
  Report reply{};
  const HidDevicePtr bootloader = recorder.Nth("arrival", 2);
  ASSERT_TRUE(bootloader->SetFeature(MakeReport({kIdentify})));
  ASSERT_TRUE(bootloader->GetFeature(reply));
  EXPECT_EQ(reply[2], '2');

  // One connection for the controller, one for each thread, closed when its thread ended.
  qsizetype at = 0;
  for (int n = 0; n < 3; ++n) {
    ASSERT_TRUE(sim->WaitForOutput("client connected", 5000, at, &at)) << sim->output();
  }
  EXPECT_FALSE(sim->WaitForOutput("client connected", 100, at)) << sim->output();
  at = 0;
  for (int n = 0; n < 2; ++n) {
    ASSERT_TRUE(sim->WaitForOutput("client disconnected", 5000, at, &at)) << sim->output();
  }
}

TEST_F(SimClientTest, NoServerAtStartThenOneComes) {
  auto controller = Connect();
  ASSERT_TRUE(StartSim({"--mode", "bootloader", "--product-boot", "Загрузчик"}));
  ASSERT_TRUE(RunUntil([&] { return recorder.Count("arrival") == 1; }, 5000));
  EXPECT_EQ(recorder.Nth("arrival", 0)->ProductName(), "Загрузчик");
}

TEST_F(SimClientTest, DeviceLeavingWhileTheControllerIsGoneFailsSafely) {
  ASSERT_TRUE(StartSim());
  HidDevicePtr device;
  {
    auto controller = Connect();
    ASSERT_TRUE(RunUntil([&] { return recorder.Count("arrival") == 1; }));
    device = recorder.Nth("arrival", 0);
    ASSERT_TRUE(device->OpenFile());
  }
  // The object outlives its controller; it must fail, not touch freed memory.
  EXPECT_FALSE(device->IsOpen());
  EXPECT_FALSE(device->SetFeature(MakeReport({kIdentify})));
  EXPECT_EQ(device->ProductName(), "KV318");
}

TEST_F(SimClientTest, ARelativeSocketNameIsAFileInTheWorkingDirectoryAtBothEnds) {
  // Qt would put a name without a slash into the temporary folder: the server would then listen
  // somewhere else than the user named, and the client look there too.
  QProcess server;
  server.setWorkingDirectory(dir.path());
  server.start(KV318_SIM_PROGRAM, {"--socket", "rel.sock"});
  ASSERT_TRUE(server.waitForStarted(5000));
  const QByteArray listening = "listening on " + QFile::encodeName(dir.filePath("rel.sock"));
  QByteArray said;
  ASSERT_TRUE(RunUntil([&] {
    server.waitForReadyRead(20);
    said += server.readAllStandardOutput();
    return said.contains(listening);
  })) << said.toStdString();
  EXPECT_TRUE(QFileInfo(dir.filePath("rel.sock")).exists());

  const QString before = QDir::currentPath();
  ASSERT_TRUE(QDir::setCurrent(dir.path()));
  auto controller = CreateVirtualDeviceController("rel.sock");
  QDir::setCurrent(before);
  recorder.Watch(*controller);
  EXPECT_TRUE(RunUntil([&] { return recorder.Count("arrival") == 1; }));
  controller.reset();
  server.terminate();
  server.waitForFinished(5000);
}

}  // namespace
}  // namespace kv318
