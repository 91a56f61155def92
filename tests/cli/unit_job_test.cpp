// One unit's operations as kv318ctl's workers run them, on in-process boards.
#include "cli/unit_job.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "sim/controller_group.h"
#include "tests/support/fake_clock.h"
#include "tests/support/pump_until.h"
#include "tests/support/qt_app.h"
#include "tests/support/recording_log.h"
#include "updater/flash_operations.h"

namespace kv318::cli {
namespace {

using sim::ControllerGroup;
using sim::CountedBoards;
using sim::Firmware;

std::vector<std::uint8_t> Pattern(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = std::uint8_t((i * 7 + i / 256) & 0xFF);
  return bytes;
}

struct Seen {
  std::vector<std::pair<Phase, int>> progress;
  // Phases in order, each once, as a user would see them change.
  std::vector<Phase> Phases() const {
    std::vector<Phase> phases;
    for (const auto& [phase, percent] : progress) {
      if (phases.empty() || phases.back() != phase) phases.push_back(phase);
    }
    return phases;
  }
};

class UnitJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::EnsureApplication("cli_unit_job_tests");
    ASSERT_TRUE(dir_.isValid());
  }

  void Boards(std::vector<sim::VirtualKv318::Settings> boards) {
    group_ = std::make_unique<ControllerGroup>(boards);
    directory_ = std::make_unique<UnitDirectory>(*group_, main_clock_, "www.kv318.example");
    ASSERT_TRUE(testing::PumpUntil([&] { return directory_->Settled(); }));
  }

  // The image from a file, as the tool reads it.
  const updater::FirmwareImage& Image(const std::vector<std::uint8_t>& bytes,
                                      const char* name = "fw.bin") {
    const QString path = dir_.filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size()));
    file.close();
    testing::RecordingLog log;
    image_.LoadFirmwareFile(path, log);
    return image_;
  }

  UnitDirectory::Entry Unit(std::uint32_t unique) {
    for (const auto& entry : directory_->Present()) {
      if (entry.info.unique == unique) return entry;
    }
    ADD_FAILURE() << "no unit " << unique;
    return {};
  }

  // A verification of board 0 (unique number 0x10) whose flash holds `bytes` but for the bytes
  // `spoiled` flips: the job against the unspoiled image.
  UnitJob SpoiledVerify(const std::vector<std::uint8_t>& bytes,
                        const std::vector<std::size_t>& spoiled) {
    std::copy(bytes.begin(), bytes.end(), group_->board(0).flash().begin());
    for (const std::size_t at : spoiled) group_->board(0).flash()[at] ^= 0x01;
    UnitJob job;
    job.operation = Operation::kVerify;
    job.unit = Unit(0x10);
    job.image = &Image(bytes);
    return job;
  }

  // Runs the job on a worker thread while this thread keeps the event loop going.
  UnitOutcome Run(UnitJob job, Seen& seen, std::function<void(Phase, int)> also = {}) {
    UnitOutcome outcome;
    std::unique_ptr<QThread> worker(QThread::create([&] {
      testing::FakeClock clock;
      const std::function<void(Phase, int)> progress = [&](Phase phase, int percent) {
        seen.progress.emplace_back(phase, percent);
        if (also) also(phase, percent);
      };
      outcome = RunUnitJob(job, *directory_, clock, log_, progress, stop_);
    }));
    worker->start();
    EXPECT_TRUE(testing::PumpUntil([&] { return worker->isFinished(); }, 30000));
    return outcome;
  }

  // The request codes a board was sent, in order.
  static std::vector<std::uint8_t> Codes(sim::VirtualKv318& board) {
    std::vector<std::uint8_t> codes;
    for (const auto& entry : board.trace()) {
      if (entry.set_feature) codes.push_back(entry.report[1]);
    }
    return codes;
  }

  QTemporaryDir dir_;
  testing::FakeClock main_clock_;
  testing::RecordingLog log_;
  std::atomic<bool> stop_{false};
  std::unique_ptr<ControllerGroup> group_;
  std::unique_ptr<UnitDirectory> directory_;
  updater::FirmwareImage image_;
};

TEST_F(UnitJobTest, UpdateFromTheApplicationWritesTheImageAndStartsItAgain) {
  Boards(CountedBoards(2, 0x10));
  const auto bytes = Pattern(3000);
  UnitJob job;
  job.unit = Unit(0x11);
  job.image = &Image(bytes);
  Seen seen;
  const UnitOutcome outcome = Run(job, seen);
  ASSERT_TRUE(outcome.ok) << outcome.error;
  sim::VirtualKv318& board = group_->board(1);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), board.flash().begin()));
  EXPECT_EQ(board.flash()[3000], 0xFF);
  EXPECT_EQ(board.firmware(), Firmware::kApplication);
  EXPECT_EQ(seen.Phases(), (std::vector<Phase>{Phase::kRestart, Phase::kErase, Phase::kBlankCheck,
                                               Phase::kProgram, Phase::kVerify, Phase::kStart}));
  EXPECT_EQ(seen.progress.back(), std::make_pair(Phase::kStart, 100));
  // The other unit heard its identify request and nothing else.
  EXPECT_EQ(Codes(group_->board(0)), (std::vector<std::uint8_t>{0x1D}));
}

TEST_F(UnitJobTest, CbinUpdateFromTheBootloaderCanStayThere) {
  Boards(CountedBoards(1, 0x10, Firmware::kBootloader));
  const auto bin = Pattern(600);
  UnitJob job;
  job.unit = Unit(0x10);
  job.image = &Image(sim::MakeCbin(bin), "fw.CBIN");
  job.start_application = false;
  Seen seen;
  const UnitOutcome outcome = Run(job, seen);
  ASSERT_TRUE(outcome.ok) << outcome.error;
  sim::VirtualKv318& board = group_->board(0);
  EXPECT_TRUE(std::equal(bin.begin(), bin.end(), board.flash().begin()));
  EXPECT_EQ(board.firmware(), Firmware::kBootloader);
  EXPECT_EQ(seen.Phases(), (std::vector<Phase>{Phase::kErase, Phase::kBlankCheck, Phase::kConvert,
                                               Phase::kProgram, Phase::kVerify}));
}

TEST_F(UnitJobTest, AFailingPageIsNamedAfterEveryRun) {
  Boards(CountedBoards(1, 0x10, Firmware::kBootloader));
  group_->board(0).faults().write_fails = {57};
  UnitJob job;
  job.unit = Unit(0x10);
  job.image = &Image(Pattern(224 * 256));
  job.retries = 1;
  Seen seen;
  const UnitOutcome outcome = Run(job, seen);
  EXPECT_FALSE(outcome.ok);
  EXPECT_FALSE(outcome.interrupted);
  EXPECT_EQ(outcome.error, "write of page 57 failed");
  EXPECT_EQ(outcome.left,
            "left in its bootloader with its application area incomplete: run "
            "update again");
  const auto codes = Codes(group_->board(0));
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 0xF1), 2);  // the whole erase, run twice
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 0xA0), 0);  // never started
}

TEST_F(UnitJobTest, VerifyNamesThePagesThatDifferAndWritesNothing) {
  Boards(CountedBoards(1, 0x10));
  auto bytes = Pattern(10 * 256);
  UnitJob job = SpoiledVerify(bytes, {3 * 256 + 5, 7 * 256});
  Seen seen;
  const UnitOutcome outcome = Run(job, seen);
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.error, "pages 3, 7 differ from the image");
  for (const std::uint8_t code : Codes(group_->board(0))) {
    EXPECT_TRUE(code != 0xF0 && code != 0xF1 && code != 0xF4) << int(code);
  }
  // Found running its application, it runs it again: verify leaves the unit as it found it.
  EXPECT_EQ(group_->board(0).firmware(), Firmware::kApplication);
  EXPECT_EQ(outcome.after.firmware, FirmwareKind::kApplication);
  EXPECT_EQ(outcome.left,
            "started again: it runs the application it had, which differs from the image");

  // Equal flash: verified, and the application is started again.
  group_->board(0).flash()[3 * 256 + 5] ^= 0x01;
  group_->board(0).flash()[7 * 256] ^= 0x01;
  ASSERT_TRUE(testing::PumpUntil([&] { return directory_->Present().size() == 1; }));
  job.unit = Unit(0x10);
  Seen again;
  const UnitOutcome verified = Run(job, again);
  EXPECT_TRUE(verified.ok) << verified.error;
  EXPECT_EQ(group_->board(0).firmware(), Firmware::kApplication);
}

// A unit found in its bootloader stays there after a mismatch, and one page is named as one.
TEST_F(UnitJobTest, AMismatchFoundInTheBootloaderStaysThere) {
  sim::VirtualKv318::Settings in_bootloader;
  in_bootloader.unique_number = 0x10;
  in_bootloader.firmware = Firmware::kBootloader;
  Boards({in_bootloader});
  UnitJob job = SpoiledVerify(Pattern(4 * 256), {2 * 256});
  Seen seen;
  const UnitOutcome outcome = Run(job, seen);
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.error, "page 2 differs from the image");
  EXPECT_EQ(outcome.left, "left in its bootloader");
  EXPECT_EQ(group_->board(0).firmware(), Firmware::kBootloader);
}

TEST_F(UnitJobTest, ABootloaderOfAnotherVersionIsLeftAlone) {
  auto boards = CountedBoards(1, 0x10, Firmware::kBootloader);
  boards[0].bootloader_version = 3;
  Boards(boards);
  UnitJob job;
  job.unit = Unit(0x10);
  job.image = &Image(Pattern(256));
  Seen seen;
  const UnitOutcome outcome = Run(job, seen);
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.error, "bootloader version 3 is not supported (this tool serves version 2)");
  EXPECT_EQ(Codes(group_->board(0)), (std::vector<std::uint8_t>{0x1D, 0x1D}));
}

TEST_F(UnitJobTest, RestartAndStartMoveTheUnitAndWaitForIt) {
  Boards(CountedBoards(1, 0x10));
  UnitJob job;
  job.operation = Operation::kRestart;
  job.unit = Unit(0x10);
  Seen seen;
  ASSERT_TRUE(Run(job, seen).ok);
  EXPECT_EQ(group_->board(0).firmware(), Firmware::kBootloader);
  EXPECT_EQ(seen.progress.back(), std::make_pair(Phase::kRestart, 100));

  // Already in the bootloader: nothing to do, nothing sent.
  ASSERT_TRUE(testing::PumpUntil([&] { return Unit(0x10).info.firmware.has_value(); }));
  const std::size_t sent = group_->board(0).trace().size();
  job.unit = Unit(0x10);
  Seen nothing;
  ASSERT_TRUE(Run(job, nothing).ok);
  EXPECT_EQ(group_->board(0).trace().size(), sent);

  job.operation = Operation::kStart;
  job.wait_return = false;
  Seen started;
  ASSERT_TRUE(Run(job, started).ok);
  EXPECT_EQ(started.progress, (std::vector<std::pair<Phase, int>>{{Phase::kStart, 0}}));
  ASSERT_TRUE(
      testing::PumpUntil([&] { return group_->board(0).firmware() == Firmware::kApplication; }));
}

TEST_F(UnitJobTest, AUnitThatDoesNotComeBackFailsAfterTheReplugTime) {
  Boards(CountedBoards(1, 0x10));
  group_->member(0).replug_delay_ms = 100000;  // it stays away
  UnitJob job;
  job.operation = Operation::kRestart;
  job.unit = Unit(0x10);
  job.replug_timeout = std::chrono::milliseconds(150);
  Seen seen;
  const UnitOutcome outcome = Run(job, seen);
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.error, "did not come back in its bootloader within 0.1 s");
}

// Stopped in the middle of programming: the exchange under way ends, no further one is sent, and
// the user learns what state the unit is in.
TEST_F(UnitJobTest, AStopEndsTheJobBetweenTwoExchanges) {
  Boards(CountedBoards(1, 0x10, Firmware::kBootloader));
  UnitJob job;
  job.unit = Unit(0x10);
  job.image = &Image(Pattern(224 * 256));
  std::size_t sent_when_stopped = 0;
  Seen seen;
  const UnitOutcome outcome = Run(job, seen, [&](Phase phase, int percent) {
    if (phase == Phase::kProgram && percent >= 10 && !stop_) {
      stop_ = true;
      sent_when_stopped = group_->board(0).trace().size();
    }
  });
  EXPECT_FALSE(outcome.ok);
  EXPECT_TRUE(outcome.interrupted);
  EXPECT_EQ(outcome.error, "interrupted");
  EXPECT_EQ(outcome.left,
            "left in its bootloader with its application area incomplete: run "
            "update again");
  EXPECT_EQ(group_->board(0).trace().size(), sent_when_stopped);
  EXPECT_EQ(group_->board(0).firmware(), Firmware::kBootloader);
}

// A unit that leaves the bus in the middle of programming, or a job stopped there: nothing more is
// sent, and after the line of the command that found it so, one line says why the update ended
// (not a failure line for each command of every page left).
TEST_F(UnitJobTest, AnUpdateEndsAtOnceWhenItsUnitGoesOrItIsStopped) {
  for (const bool pulled_out : {true, false}) {
    SCOPED_TRACE(pulled_out ? "pulled out" : "stopped");
    Boards(CountedBoards(1, 0x10, Firmware::kBootloader));
    log_.lines.clear();
    stop_ = false;
    UnitJob job;
    job.unit = Unit(0x10);
    job.image = &Image(Pattern(224 * 256));
    job.retries = 2;
    std::size_t lines_before = 0;
    std::size_t sent_before = 0;
    bool struck = false;
    Seen seen;
    const UnitOutcome outcome = Run(job, seen, [&](Phase phase, int percent) {
      if (phase != Phase::kProgram || percent < 10 || struck) return;
      struck = true;
      lines_before = log_.lines.size();
      if (pulled_out) {
        group_->board(0).faults().unplug_after = 3;  // inside the next page's fills
      } else {
        stop_ = true;
      }
      sent_before = group_->board(0).trace().size();
    });
    ASSERT_TRUE(struck);
    EXPECT_FALSE(outcome.ok);
    const std::vector<std::string> after(log_.lines.begin() + std::ptrdiff_t(lines_before),
                                         log_.lines.end());
    ASSERT_EQ(after.size(), 2u) << ::testing::PrintToString(after);
    EXPECT_EQ(after[0], "Ошибка заполнения буфера");
    if (pulled_out) {
      EXPECT_EQ(outcome.error,
                "the unit stopped answering during program (it left the bus, or "
                "hangs)");
      EXPECT_TRUE(outcome.lost);
      EXPECT_EQ(after[1], "kv318ctl: the unit has gone (errno " + std::to_string(ENODEV) + ", " +
                              std::strerror(ENODEV) + "): nothing more is sent to it");
      // The transfers up to the unplug, and the one that found the board off the bus.
      EXPECT_LE(group_->board(0).trace().size(), sent_before + 4);
    } else {
      EXPECT_EQ(outcome.error, "interrupted");
      EXPECT_FALSE(outcome.lost);
      EXPECT_EQ(after[1], "kv318ctl: stopped: nothing more is sent to the unit");
      EXPECT_EQ(group_->board(0).trace().size(), sent_before);
    }
  }
}

}  // namespace
}  // namespace kv318::cli
