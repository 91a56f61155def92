// A station cut short in each phase, on hidraw nodes emulated by umockdev: the real path, where a
// unit's restart hands it a node the kernel freed and a pulled unit's node goes away.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "sim/hidraw/hidraw_testbed.h"
#include "tests/e2e/station_cut.h"

namespace kv318 {
namespace {

using namespace std::chrono_literals;
using e2e::CutCase;
using e2e::Process;
using sim::HidrawTestbed;

class StationCutOnHidraw : public ::testing::Test,
                           public e2e::CutRig,
                           public ::testing::WithParamInterface<CutCase> {
 protected:
  void SetUp() override {
    if (!HidrawTestbed::PreloadActive()) GTEST_SKIP() << "needs umockdev-wrapper";
    ASSERT_TRUE(dir_.isValid());
    testbed_ = std::make_unique<HidrawTestbed>();
    for (const std::uint32_t unique : {0x11u, 0x22u}) {
      HidrawTestbed::BoardOptions board;
      board.settings.firmware = sim::Firmware::kApplication;
      board.settings.unique_number = unique;
      board.replug_delay = 100ms;
      boards_.push_back(testbed_->AddBoard(board));
    }
  }

  std::string Path(const std::string& name) const override {
    return dir_.filePath(QString::fromStdString(name)).toStdString();
  }

  std::unique_ptr<Process> Kv318ctl(const QStringList& args) override {
    auto env = testbed_->ChildEnvironment();
    env.emplace_back("KV318_VIRTUAL_DEVICE", "");
    env.emplace_back("KV318_HOTPLUG", "monitor");
    env.emplace_back("XDG_DATA_HOME", Path("data"));
    env.emplace_back("KV318_DATABASE", "");
    auto ctl = std::make_unique<Process>(KV318CTL_BIN, args, env, Path("ctl.err"));
    EXPECT_TRUE(ctl->started());
    return ctl;
  }

  void SlowFirstBoard(bool slow) override {
    testbed_->WithBoard(boards_[0], [slow](sim::VirtualKv318& model) {
      model.faults().latency =
          slow ? std::chrono::microseconds(5000) : std::chrono::microseconds(0);
    });
  }
  void PullFirstBoard() override { testbed_->Unplug(boards_[0]); }

  QTemporaryDir dir_;
  std::unique_ptr<HidrawTestbed> testbed_;
  std::vector<int> boards_;
};

TEST_P(StationCutOnHidraw, EveryUnitTakenEndsWithOneResultOneRowAndOneEndedRecord) {
  e2e::CheckStationCut(GetParam(), *this);
}

INSTANTIATE_TEST_SUITE_P(EveryPhase, StationCutOnHidraw, ::testing::ValuesIn(e2e::EveryCut()),
                         e2e::CutName);

}  // namespace
}  // namespace kv318
