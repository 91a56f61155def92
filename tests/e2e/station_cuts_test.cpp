// A station cut short in each phase, on the real kv318-sim over its socket.
#include <gtest/gtest.h>

#include "tests/e2e/sim_fixture.h"
#include "tests/e2e/station_cut.h"

namespace kv318::e2e {
namespace {

// Plays the rig for the shared cut check: kv318ctl runs against the fixture's socket, while
// slowing and pulling become lines on the server's standard input, so StartSim has to come first.
class StationCutOnSim : public SimFixture,
                        public CutRig,
                        public ::testing::WithParamInterface<CutCase> {
 protected:
  // Both bases declare Path; this one override fills the rig's pure virtual and keeps unqualified
  // calls unambiguous.
  std::string Path(const std::string& name) const override { return SimFixture::Path(name); }

  std::unique_ptr<Process> Kv318ctl(const QStringList& args) override {
    // The station run and the later history run get the same data folder, so the second can read
    // the first's records.
    auto ctl = std::make_unique<Process>(
        KV318CTL_BIN, args,
        std::vector<std::pair<std::string, std::string>>{{"KV318_VIRTUAL_DEVICE", Path("sim.sock")},
                                                         {"XDG_DATA_HOME", Path("data")},
                                                         {"KV318_DATABASE", ""}},
        Path("ctl.err"));
    EXPECT_TRUE(ctl->started());
    return ctl;
  }

  void SlowFirstBoard(bool slow) override {
    sim_->Write(slow ? "fault 1 latency-ms 5" : "fault 1 clear");
  }
  void PullFirstBoard() override { sim_->Write("unplug 1"); }
};

TEST_P(StationCutOnSim, EveryUnitTakenEndsWithOneResultOneRowAndOneEndedRecord) {
  // Board 1 gets 0x11, the unit the check expects to cut as 0x00000011.
  StartSim({"--boards", "2", "--unique", "0x11,0x22", "--replug-delay-ms", "100"});
  CheckStationCut(GetParam(), *this);
}

// Seven phases by three cuts give 21 tests, such as stop_twice_in_blank_check.
INSTANTIATE_TEST_SUITE_P(EveryPhase, StationCutOnSim, ::testing::ValuesIn(EveryCut()), CutName);

}  // namespace
}  // namespace kv318::e2e
