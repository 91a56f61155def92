#include "tests/faults/update_faults.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextDocument>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>

#include "tests/faults/ok_line_watch.h"
#include "tests/faults/tapped_controller.h"
#include "tests/support/pump_until.h"
#include "tests/updater/window_support.h"
#include "updater/bootloader_commands.h"
#include "updater/flash_operations.h"

namespace kv318::faults {

namespace {

using kv318::testing::PumpUntil;

using sim::Firmware;
using sim::VirtualKv318;
using updater::testing::WindowRig;

constexpr int kFirstPage = 0;
constexpr int kMiddlePage = sim::kPageCount / 2;
constexpr int kLastPage = sim::kPageCount - 1;  // the image fills the whole flash
// Tries of every command the faults aim at: a fault that lasts this many tries fails it.
constexpr int kTries = 3;
// A scenario's program gets at most this many questions answered Yes.
constexpr int kMaxYes = 2;

// The command a phase's fault hits: its code and, for the page commands, its page; for the
// conversion, which names no page, the how-manyth of its kind.
struct Target {
  std::uint8_t code;
  int page;            // -1: any
  int occurrence = 0;  // 0: the first request that matches
  int tries = kTries;  // of that command
};

Target TargetOf(Phase phase) {
  using namespace updater::code;
  switch (phase) {
    case Phase::kEraseAll:
      return {kEraseRange, -1};
    case Phase::kBlankCheckAll:
      return {kCheckEraseRange, -1};
    case Phase::kWriteFirst:
      return {kWritePage, kFirstPage};
    case Phase::kWriteMiddle:
      return {kWritePage, kMiddlePage};
    case Phase::kWriteLast:
      return {kWritePage, kLastPage};
    case Phase::kVerifyFirst:
      return {kCheckWritePage, kFirstPage};
    case Phase::kVerifyMiddle:
      return {kCheckWritePage, kMiddlePage};
    case Phase::kVerifyLast:
      return {kCheckWritePage, kLastPage};
    case Phase::kStartApplication:
      return {kRunApplication, -1};
    case Phase::kCbinInitProgramming:
      return {kInitProgramming, -1};
    case Phase::kCbinConvertMiddle:
      // The conversion is tried once: a second request would convert the buffer twice.
      return {kConvertBuffer, -1, kMiddlePage, 1};
  }
  return {0, -1};
}

bool IsCbinPhase(Phase phase) {
  return phase == Phase::kCbinInitProgramming || phase == Phase::kCbinConvertMiddle;
}

bool Hits(const Target& target, const Report& request) {
  return request[1] == target.code && (target.page < 0 || request[2] == target.page);
}

const char* PhaseName(Phase phase) {
  switch (phase) {
    case Phase::kEraseAll:
      return "EraseAll";
    case Phase::kBlankCheckAll:
      return "BlankCheckAll";
    case Phase::kWriteFirst:
      return "WriteFirst";
    case Phase::kWriteMiddle:
      return "WriteMiddle";
    case Phase::kWriteLast:
      return "WriteLast";
    case Phase::kVerifyFirst:
      return "VerifyFirst";
    case Phase::kVerifyMiddle:
      return "VerifyMiddle";
    case Phase::kVerifyLast:
      return "VerifyLast";
    case Phase::kStartApplication:
      return "StartApplication";
    case Phase::kCbinInitProgramming:
      return "CbinInitProgramming";
    case Phase::kCbinConvertMiddle:
      return "CbinConvertMiddle";
  }
  return "?";
}

const char* FaultName(Fault fault) {
  switch (fault) {
    case Fault::kUnplugged:
      return "Unplugged";
    case Fault::kNoReply:
      return "NoReply";
    case Fault::kWrongEcho:
      return "WrongEcho";
    case Fault::kWrongValue:
      return "WrongValue";
    case Fault::kFailedSend:
      return "FailedSend";
    case Fault::kFailingPage:
      return "FailingPage";
    case Fault::kOneLostReply:
      return "OneLostReply";
  }
  return "?";
}

// Sets the fault on the board just before the target's request reaches it.
void Arm(const Scenario& scenario, VirtualKv318& board) {
  sim::Faults& f = board.faults();
  const int tries = TargetOf(scenario.phase).tries;
  switch (scenario.fault) {
    case Fault::kUnplugged:
      f.unplug_after = 0;  // this very transfer finds the board gone
      return;
    case Fault::kNoReply:
      f.silent = tries;
      return;
    case Fault::kWrongEcho:
      f.wrong_echo = tries;
      return;
    case Fault::kWrongValue:
      f.wrong_value = tries;
      return;
    case Fault::kFailedSend:
      f.fail_sends = tries;
      return;
    case Fault::kOneLostReply:
      f.silent = 1;
      return;
    case Fault::kFailingPage:
      break;
  }
  switch (scenario.phase) {
    case Phase::kEraseAll:
      f.erase_fails = {kMiddlePage};
      return;
    case Phase::kBlankCheckAll:
      // A page that the erase left programmed.
      board.flash()[kMiddlePage * sim::kPageSize] = 0x00;
      return;
    case Phase::kWriteFirst:
    case Phase::kWriteMiddle:
    case Phase::kWriteLast:
      f.write_fails = {TargetOf(scenario.phase).page};
      return;
    case Phase::kVerifyFirst:
    case Phase::kVerifyMiddle:
    case Phase::kVerifyLast:
      f.verify_fails = {TargetOf(scenario.phase).page};
      return;
    case Phase::kStartApplication:
    case Phase::kCbinInitProgramming:
    case Phase::kCbinConvertMiddle:
      return;
  }
}

bool IsFailureLine(const std::string& line) {
  const std::string err = " - ERR";
  return line.find("Ошибка") != std::string::npos ||
         (line.size() >= err.size() &&
          line.compare(line.size() - err.size(), err.size(), err) == 0);
}

std::vector<std::uint8_t> RandomImage(unsigned seed) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> bytes(sim::kFlashSize);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
  return bytes;
}

class TempImageFile {
 public:
  TempImageFile(const std::vector<std::uint8_t>& bytes, const char* extension) {
    static int counter = 0;
    const char* dir = std::getenv("TMPDIR");
    path_ = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/kv318_faults_" +
            std::to_string(::getpid()) + "_" + std::to_string(counter++) + extension;
    std::ofstream(path_, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
  ~TempImageFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

std::string Scenario::Name() const {
  return std::string(PhaseName(phase)) + "_" + FaultName(fault);
}

std::vector<Scenario> AllScenarios() {
  std::vector<Scenario> all;
  for (Phase phase :
       {Phase::kEraseAll, Phase::kBlankCheckAll, Phase::kWriteFirst, Phase::kWriteMiddle,
        Phase::kWriteLast, Phase::kVerifyFirst, Phase::kVerifyMiddle, Phase::kVerifyLast,
        Phase::kStartApplication, Phase::kCbinInitProgramming, Phase::kCbinConvertMiddle}) {
    for (Fault fault : {Fault::kUnplugged, Fault::kNoReply, Fault::kWrongEcho, Fault::kWrongValue,
                        Fault::kFailedSend, Fault::kFailingPage, Fault::kOneLostReply}) {
      // Starting the application, the start of a pass and a conversion have no page to fail.
      if ((phase == Phase::kStartApplication || IsCbinPhase(phase)) && fault == Fault::kFailingPage)
        continue;
      all.push_back({phase, fault});
    }
  }
  return all;
}

Expectation Expect(const Scenario& scenario) {
  // A fault at the start of the application comes after the chain has succeeded; one lost reply
  // is made good by the next try.
  // A command tried only once fails on one lost reply too.
  if (scenario.phase == Phase::kStartApplication ||
      (scenario.fault == Fault::kOneLostReply && TargetOf(scenario.phase).tries > 1)) {
    return {false, ""};
  }
  const int page = TargetOf(scenario.phase).page;
  switch (scenario.phase) {
    case Phase::kEraseAll:
      return {true, updater::kEraseErr};
    case Phase::kBlankCheckAll:
      return {true, updater::kBlankCheckErr};
    case Phase::kCbinInitProgramming:
      return {true, updater::kWriteInitFailed};
    case Phase::kCbinConvertMiddle:
      return {true, updater::kConvertFailed};
    case Phase::kWriteFirst:
    case Phase::kWriteMiddle:
    case Phase::kWriteLast:
      return {true, updater::kWritePageFailed + std::to_string(page)};
    default:
      return {true, updater::kCheckWritePageFailed + std::to_string(page)};
  }
}

std::string Outcome::Row() const {
  std::string row = reached ? "" : "FAULT NOT REACHED; ";
  row += "1st run: ";
  row += first_run_ok ? "OK" : "failed";
  if (!first_error.empty()) row += " (\"" + first_error + "\")";
  row += "; questions " + std::to_string(questions);
  row += "; OK lines " + std::to_string(ok_lines);
  if (ok_lines_flash_differs > 0)
    row += " (" + std::to_string(ok_lines_flash_differs) + " WITH FLASH != IMAGE)";
  if (first_run_ok) row += application_after_first_run ? "; app started" : "; app NOT started";
  row += recovered ? "; end: app runs, flash = image" : "; end: NOT RECOVERED";
  row += "; " + std::to_string(device_ms) + " ms waited, " + std::to_string(log_lines) + " lines";
  return row;
}

Outcome RunScenario(const Scenario& scenario) {
  kv318::testing::EnsureApplication<QApplication>("updater_window_tests");
  Outcome out;
  const std::vector<std::uint8_t> image = RandomImage(static_cast<unsigned>(scenario.phase) * 16 +
                                                      static_cast<unsigned>(scenario.fault));
  // A .cbin file holds the pages as the device converts them into the image.
  const bool cbin = IsCbinPhase(scenario.phase);
  const TempImageFile file(cbin ? sim::MakeCbin(image) : image, cbin ? ".cbin" : ".bin");

  VirtualKv318::Settings settings;
  settings.firmware = Firmware::kBootloader;
  auto controller = std::make_unique<TappedController>(settings, /*plugged=*/true);
  TappedController* sim = controller.get();
  VirtualKv318& board = sim->board();
  board.SetTraceEnabled(false);
  board.flash().fill(0x00);  // an old firmware in place

  WindowRig rig(QStringList{QString::fromStdString(file.path())}, std::move(controller));
  updater::TMain& window = *rig.window;
  // The commands' waits let removals and arrivals through, as the real clock's do.
  rig.clock.on_pump = [](std::uint32_t) { QCoreApplication::processEvents(); };
  PumpUntil([&] { return window.Attached(); });

  const auto flash_is_image = [&] {
    return std::equal(image.begin(), image.end(), board.flash().begin());
  };

  const OkLineWatch watch(window, flash_is_image, out.ok_lines, out.ok_lines_flash_differs);

  const Target target = TargetOf(scenario.phase);
  int matches = 0;
  sim->SetTap([&](bool set_feature, const Report* request) {
    if (out.reached || !set_feature || !Hits(target, *request)) return;
    if (matches++ != target.occurrence) return;
    out.reached = true;
    Arm(scenario, board);
  });

  // The fault gone, the board back on the bus and attached again.
  const auto recover = [&] { return sim->BringBack([&] { return window.Attached(); }); };
  int ok_before_question = -1;
  rig.dialogs->on_ask = [&] {
    if (ok_before_question < 0) ok_before_question = out.ok_lines;
    if (rig.dialogs->asked > kMaxYes) return;  // no answer: No
    rig.dialogs->answers.push_back(recover());
  };

  const std::size_t start = window.LogLines().size();
  window.MainMenuCPUUpDate->trigger();
  out.questions = rig.dialogs->asked;
  out.first_run_ok = (ok_before_question < 0 ? out.ok_lines : ok_before_question) > 0;
  const auto runs_application = [&] {
    return board.OnBus() && board.firmware() == Firmware::kApplication;
  };
  // The board comes back at once (no re-plug delay) when it left for its application.
  out.application_after_first_run = PumpUntil(runs_application, 300);
  if (!out.application_after_first_run && out.questions == 0 && recover()) {
    // The chain succeeded but the application did not start: the user runs the update again.
    window.MainMenuCPUUpDate->trigger();
    out.questions = rig.dialogs->asked;
    PumpUntil(runs_application);
  }
  out.recovered = runs_application() && flash_is_image() && out.ok_lines_flash_differs == 0;

  const QStringList lines = window.LogLines();
  out.log_lines = static_cast<std::size_t>(lines.size());
  for (qsizetype i = static_cast<qsizetype>(start); i < lines.size(); ++i) {
    const std::string line = lines[i].toStdString();
    if (IsFailureLine(line)) {
      out.first_error = line;
      break;
    }
  }
  out.device_ms = rig.clock.now;
  sim->SetTap(nullptr);
  rig.dialogs->on_ask = nullptr;
  return out;
}

}  // namespace kv318::faults
