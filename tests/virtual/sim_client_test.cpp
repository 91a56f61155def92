// The virtual-device client against a real kv318-sim process over a real socket.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <memory>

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
