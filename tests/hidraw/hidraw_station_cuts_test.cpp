// A station cut short in each phase, on hidraw nodes emulated by umockdev: the real path, where a
// unit's restart hands it a node the kernel freed and a pulled unit's node goes away.
#include <gtest/gtest.h>

#include "sim/hidraw/hidraw_testbed.h"
#include "tests/e2e/station_cut.h"
#include "tests/hidraw/hidraw_fixture.h"

namespace kv318 {
namespace {

using namespace std::chrono_literals;
using e2e::CutCase;
using e2e::Process;
using sim::HidrawTestbed;

class StationCutOnHidraw : public testing::HidrawFixture,
                           public e2e::CutRig,
                           public ::testing::WithParamInterface<CutCase> {
 protected:
  void SetUp() override {
    HidrawFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const std::uint32_t unique : {0x11u, 0x22u}) {
      HidrawTestbed::BoardOptions board;
      board.settings.firmware = sim::Firmware::kApplication;
      board.settings.unique_number = unique;
      board.replug_delay = 100ms;
      boards_.push_back(testbed_->AddBoard(board));
    }
  }

  std::string Path(const std::string& name) const override { return HidrawFixture::Path(name); }
  std::unique_ptr<Process> Kv318ctl(const QStringList& args) override {
    return HidrawFixture::Kv318ctl(args);
  }

  void SlowFirstBoard(bool slow) override {
    testbed_->WithBoard(boards_[0], [slow](sim::VirtualKv318& model) {
      model.faults().latency =
          slow ? std::chrono::microseconds(5000) : std::chrono::microseconds(0);
    });
  }
  void PullFirstBoard() override { testbed_->Unplug(boards_[0]); }

  std::vector<int> boards_;
};

TEST_P(StationCutOnHidraw, EveryUnitTakenEndsWithOneResultOneRowAndOneEndedRecord) {
  e2e::CheckStationCut(GetParam(), *this);
}

INSTANTIATE_TEST_SUITE_P(EveryPhase, StationCutOnHidraw, ::testing::ValuesIn(e2e::EveryCut()),
                         e2e::CutName);

}  // namespace
}  // namespace kv318
