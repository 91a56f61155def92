/*
 * Drives the flashing engine against a scripted bootloader and checks five things: the requests
 * sent, the log lines, the progress events, the waits taken and the returned result. A test queues
 * replies, runs an operation through the command layer and the link to the fake device, then
 * compares what was recorded. Requests and replies come from the same script, which reads page
 * bytes out of the image, so the image must be loaded before the script is built. Device, log,
 * clock and progress recorder are shared within a test, so a test that loops over cases has to
 * clear whichever records it compares.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>

#include "tests/support/fake_clock.h"
#include "tests/support/link_rig.h"
#include "tests/support/recording_log.h"
#include "tests/support/reports.h"
#include "tests/support/scripted_device.h"
#include "tests/updater/bootloader_script.h"
#include "tests/updater/temp_path.h"
#include "updater/flasher.h"

namespace kv318::updater {
namespace {

using kv318::testing::FakeClock;
using kv318::testing::MakeReport;
using kv318::testing::RecordingLog;
using kv318::testing::ScriptedDevice;
using Lines = std::vector<std::string>;
using Events = std::vector<std::string>;
using testing::GoodReply;
using testing::Script;
using testing::UpdateScript;

// Records the engine's progress and the retry decisions, in order. Began and Returned stand where
// the window takes its menus off and gives them back.
class RecordingProgress final : public FlashProgress, public RetryPolicy {
 public:
  void Began(FlashStep) override { Add("began"); }
  void BarShown() override { Add("show"); }
  void BarAt(int position) override {
    positions.push_back(position);
    Add("pos " + std::to_string(position));
  }
  // Repaints are counted apart from the event list, so the expected event sequences need no entry
  // for them. A page loop over 224 pages gives 224 bar repaints whether or not the log was
  // repainted with them.
  void PageDone(bool with_log) override {
    ++bar_repaints;
    if (with_log) ++log_repaints;
  }
  // The bar is hidden and emptied.
  void BarHidden() override {
    // Hiding also records a position of 0, so after a pass the position list is one longer than
    // the number of bar steps: 224 pages leave 225 entries, the last being this reset.
    Add("hide");
    positions.push_back(0);
    Add("pos 0");
  }
  void Finished() override {
    ++beeps;
    Add("beep");
  }
  void Returned(const FlashResult& result) override {
    results.push_back(result);
    Add("returned");
  }
  // Stands in for the user's answer to the retry question. The failed result is stored before the
  // hook runs, and the hook runs before an answer is taken, so a test can change the image while
  // the question is open. With no answer queued the reply is No, which keeps a failing update from
  // looping.
  bool Again(const FlashResult& failed) override {
    Add("ask");
    asked_with.push_back(failed);
    if (on_ask) on_ask();
    if (answers.empty()) return false;
    const bool answer = answers.front();
    answers.pop_front();
    return answer;
  }

  void Add(std::string event) { events.push_back(std::move(event)); }
  // The events of one kind only ("pos", "beep"...), for checks that ignore the others.
  Events Only(const std::string& prefix) const {
    Events out;
    for (const auto& e : events) {
      // Searching backwards from position 0 can match only at the very start, so this is a prefix
      // test: "pos" finds "pos 99" but would not find an event that has "pos" further in.
      if (e.rfind(prefix, 0) == 0) out.push_back(e);
    }
    return out;
  }

  Events events;
  std::vector<int> positions;
  int bar_repaints = 0;
  int log_repaints = 0;
  int beeps = 0;
  std::vector<FlashResult> results;
  std::vector<FlashResult> asked_with;
  std::deque<bool> answers;
  std::function<void()> on_ask;
};

// The rig base is constructed before the members here, so its link, log and clock exist when the
// command layer and the engine are given them. The image and the commands are declared above the
// engine for the same reason: members are built in declaration order, whatever the initialiser
// list says.
class FlashOperationsTest : public ::testing::Test, protected kv318::testing::ScriptedRig {
 protected:
  FlashOperationsTest() : commands(link), flash(commands, image, log, clock) {}
  ~FlashOperationsTest() override {
    for (const auto& path : files) std::remove(path.c_str());
  }

  // Runs the operation of a Controller menu item.
  FlashResult Run(FlashResult (Flasher::*operation)(FlashProgress&)) {
    return (flash.*operation)(host);
  }
  // The recorder is passed twice, as progress sink and as retry policy, so questions and step
  // events land in one list and their relative order can be checked.
  FlashResult Update() { return flash.Update(host, host, UpdateLines::kFramed); }
  // A .bin, or a .cbin, whose pages the device converts, of `size` bytes.
  void Load(std::size_t size, bool cbin = false) {
    const std::string path = testing::TempPath(std::to_string(size) + (cbin ? ".cbin" : ".bin"));
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // Byte 0 is 7, byte 1 is 38, and byte 9 is 286 mod 256 = 30, so neighbouring bytes differ and
    // a fill sent with its four bytes out of order would not match the script.
    for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>((i * 31 + 7) & 0xFF));
    // Closing flushes the stream. Without it the loader could read a file whose last bytes are
    // still in the buffer.
    out.close();
    files.push_back(path);
    image.LoadFirmwareFile(QString::fromStdString(path), log);
    // Loading logs a line of its own. Dropping it lets each test compare the log from the first
    // line of the operation under test.
    recorded.lines.clear();
  }
  // Only the replies are moved out. The script's list of requests stays whole, to be compared with
  // what the device received, but the same script cannot be used a second time.
  void Use(Script& script) { device->replies = std::move(script.replies); }
  std::size_t CountWaits(WaitKind kind, std::uint32_t ms) const {
    std::size_t n = 0;
    for (const auto& w : clock.waits) n += (w.kind == kind && w.ms == ms) ? 1 : 0;
    return n;
  }

  RecordingLog& recorded = log;
  FirmwareImage image;
  BootloaderCommands commands;
  RecordingProgress host;
  Flasher flash;
  std::vector<std::string> files;
};

TEST(ProgressPositions, PageWiseReaches99AndPassesReach100) {
  struct Row {
    int page;
    int expected;
  };
  // Integer division rounds down: page 3 gives 300 / 223 = 1 and page 222 gives 22200 / 223 = 99.
  // The formula would give 100 for page 223, but the expected value is 99, so the last page is
  // listed here and left out of the loop below.
  for (const Row row : {Row{0, 0}, Row{1, 0}, Row{2, 0}, Row{3, 1}, Row{4, 1}, Row{5, 2},
                        Row{112, 50}, Row{222, 99}, Row{223, 99}}) {
    EXPECT_EQ(Flasher::PageWisePosition(row.page), row.expected) << "page " << row.page;
  }
  for (int page = 0; page < 223; ++page) {
    ASSERT_EQ(Flasher::PageWisePosition(page), page * 100 / 223) << "page " << page;
  }
  EXPECT_EQ(Flasher::PassPosition(0, 223), 0);
  EXPECT_EQ(Flasher::PassPosition(3, 223), 1);
  EXPECT_EQ(Flasher::PassPosition(223, 223), 100);
  EXPECT_EQ(Flasher::PassPosition(1, 1), 100);
  // A one-page image has last page 0, so this pair must yield 0 and not divide by zero.
  EXPECT_EQ(Flasher::PassPosition(0, 0), 0);
}

TEST_F(FlashOperationsTest, ErasePageByPageAllGood) {
  Script script;
  for (int page = 0; page < 224; ++page)
    script.Ok(MakeReport({0xF0, static_cast<std::uint8_t>(page)}));
  Use(script);
  const FlashResult result = Run(&Flasher::ErasePages);
  EXPECT_EQ(device->sent, script.sent);
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.step, FlashStep::kErasePages);
  EXPECT_TRUE(result.failed_pages.empty());
  // The start line is missing because the summary takes its place when nothing was logged in
  // between. Once an error line has come between them, as in the next test, both the start line
  // and the summary remain.
  EXPECT_EQ(recorded.lines, Lines{"Cтирание - OK"});
  EXPECT_EQ(CountWaits(WaitKind::kPump, 8), 224u);
  // The frame: begun, the bar shown and stepped, then returned.
  ASSERT_GE(host.events.size(), 4u);
  EXPECT_EQ(host.events[0], "began");
  EXPECT_EQ(host.events[1], "show");
  EXPECT_EQ(Events(host.events.end() - 5, host.events.end()),
            (Events{"pos 99", "hide", "pos 0", "beep", "returned"}));
  // One position for each of the 224 pages plus the reset from hiding the bar, so index 223 is the
  // last page.
  ASSERT_EQ(host.positions.size(), 225u);
  EXPECT_EQ(std::vector<int>(host.positions.begin(), host.positions.begin() + 5),
            (std::vector<int>{0, 0, 0, 1, 1}));
  EXPECT_EQ(host.positions[223], 99);
  EXPECT_EQ(host.bar_repaints, 224);
  EXPECT_EQ(host.log_repaints, 0);
}

// A failing page is requested three times before it counts as failed. It is then logged twice,
// once by the command and once by the page loop, yet it enters the failed pages once. The loop
// goes on to the pages after it.
TEST_F(FlashOperationsTest, ErasePageByPageFailingPagesShowTwice) {
  Script script;
  for (int page = 0; page < 224; ++page) {
    const Report request = MakeReport({0xF0, static_cast<std::uint8_t>(page)});
    if (page == 5 || page == 9) {
      script.Bad(request);
    } else {
      script.Ok(request);
    }
  }
  Use(script);
  const FlashResult result = Run(&Flasher::ErasePages);
  EXPECT_EQ(device->sent, script.sent);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(recorded.lines,
            (Lines{"Cтирание...", "Ошибка стирания страницы 5", "Ошибка стирания страницы 5",
                   "Ошибка стирания страницы 9", "Ошибка стирания страницы 9", "Cтирание - ERR"}));
  EXPECT_EQ(host.beeps, 1);
  EXPECT_EQ(result.failed_pages, (std::vector<int>{5, 9}));
  // The device answered, wrongly: a bad reply, and the device is still there.
  EXPECT_EQ(result.reason.error, LinkError::kBadReply);
  EXPECT_FALSE(result.lost);
}

TEST_F(FlashOperationsTest, BlankCheckPageByPageFailingPageShowsOnce) {
  Script script;
  for (int page = 0; page < 224; ++page) {
    const Report request = MakeReport({0xF2, static_cast<std::uint8_t>(page)});
    if (page == 200) {
      script.Bad(request);
    } else {
      script.Ok(request);
    }
  }
  Use(script);
  const FlashResult result = Run(&Flasher::BlankCheckPages);
  EXPECT_EQ(device->sent, script.sent);
  EXPECT_EQ(recorded.lines, (Lines{"Проверка стирания...", "Ошибка проверки стирания страницы 200",
                                   "Проверка стирания - ERR"}));
  // The 20 ms wait goes with a failed try, not with a page: page 200 fails three times and gives
  // three waits, while the 223 good pages give none.
  EXPECT_EQ(clock.waits, (std::vector<FakeClock::Taken>(3, {WaitKind::kPump, 20})));
  EXPECT_EQ(host.positions[223], 99);
  EXPECT_EQ(result.failed_pages, std::vector<int>{200});
}

// Runs the operations that cover pages 0 to 223 with a single request, each with a good and a bad
// reply. A good reply carries the page count, 223 - 0 + 1 = 224.
TEST_F(FlashOperationsTest, WholeAreaOperations) {
  struct Row {
    FlashResult (Flasher::*operation)(FlashProgress&);
    FlashStep step;
    Report request;
    bool good;
    Lines lines;
    std::uint32_t settle;
  };
  const std::vector<Row> rows = {
      {&Flasher::EraseAll,
       FlashStep::kEraseAll,
       MakeReport({0xF1, 0, 223}),
       true,
       {"Cтирание - OK"},
       2230},
      {&Flasher::EraseAll,
       FlashStep::kEraseAll,
       MakeReport({0xF1, 0, 223}),
       false,
       {"Cтирание - ERR"},
       2230},
      {&Flasher::BlankCheckAll,
       FlashStep::kBlankCheckAll,
       MakeReport({0xF3, 0, 223}),
       true,
       {"Проверка стирания - OK"},
       1000},
      {&Flasher::BlankCheckAll,
       FlashStep::kBlankCheckAll,
       MakeReport({0xF3, 0, 223}),
       false,
       {"Проверка стирания - ERR"},
       1000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.lines[0]);
    device->sent.clear();
    // A line from before the operation shows that the summary replaces just the operation's own
    // start line and leaves older log content alone.
    recorded.lines = {"earlier line"};
    clock.waits.clear();
    host.events.clear();
    if (row.good) {
      device->replies = {GoodReply(row.request)};
    } else {
      Report bad = GoodReply(row.request);
      // One less than the expected count of 224, so a check that compared with the last page
      // number instead of the count would wrongly accept it.
      bad[4] = 223;
      device->replies = {bad, bad, bad};
    }
    const FlashResult result = Run(row.operation);
    EXPECT_EQ(result.ok, row.good);
    EXPECT_EQ(result.step, row.step);
    EXPECT_EQ(result.reason.error, row.good ? LinkError::kNone : LinkError::kBadReply);
    Lines expected = {"earlier line"};
    expected.insert(expected.end(), row.lines.begin(), row.lines.end());
    EXPECT_EQ(recorded.lines, expected);
    EXPECT_EQ(device->sent.size(), row.good ? 1u : 3u);
    // The settle wait has to be the first wait of all, and its length depends on the operation,
    // not on whether the reply turns out good.
    EXPECT_EQ(clock.waits[0], (FakeClock::Taken{WaitKind::kPump, row.settle}));
    // No progress bar for a whole-area operation.
    EXPECT_EQ(host.events, (Events{"began", "beep", "returned"}));
  }
}

TEST_F(FlashOperationsTest, ProgrammingBinSendsNoInitNorConversion) {
  Load(257);  // two pages, the second with one byte of the file
  Script script;
  script.Pass(image, false, false);
  Use(script);
  const FlashResult result = Run(&Flasher::Program);
  EXPECT_EQ(device->sent, script.sent);
  EXPECT_EQ(device->sent.size(), 2u * 65u);
  // Each page takes 65 requests, 64 fills and a write. Index 64 + 65 = 129 is therefore the last
  // request of the second page, its write.
  EXPECT_EQ(device->sent[64 + 65], MakeReport({0xF4, 1}));
  // Index 66 is the second fill of page 1, covering image bytes 260 to 263. The file ends at byte
  // 256, so these are padding and must go out as 0xFF.
  EXPECT_EQ(device->sent[65 + 1], MakeReport({0xB0, 4, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(recorded.lines, Lines{"Программирование - OK"});
  EXPECT_EQ(host.positions, (std::vector<int>{0, 100, 0}));
  EXPECT_EQ(host.log_repaints, 2);
  EXPECT_EQ(CountWaits(WaitKind::kPump, 8), 2u);
  EXPECT_EQ(clock.waits.size(), 2u);  // nothing but the write settles
  // The bar is shown before the start line is written.
  EXPECT_EQ(host.events[1], "show");
}

// The largest image, 57344 / 256 = 224 pages. Every page takes 64 fills, a conversion and a write,
// 66 requests, after one initialisation for the whole pass. Index 0 is that initialisation, 1 to
// 64 are the fills of page 0, 65 its conversion and 66 its write.
TEST_F(FlashOperationsTest, ProgrammingCbinInitialisesOnceAndConvertsEveryPage) {
  Load(57344, /*cbin=*/true);
  Script script;
  script.Pass(image, true, false);
  Use(script);
  const FlashResult result = Run(&Flasher::Program);
  EXPECT_EQ(device->sent, script.sent);
  EXPECT_EQ(device->sent.size(), 1u + 224u * 66u);
  EXPECT_EQ(device->sent[0], MakeReport({0xC0, 0}));
  EXPECT_EQ(device->sent[65], MakeReport({0xBD}));
  EXPECT_EQ(device->sent[66], MakeReport({0xF4, 0}));
  EXPECT_EQ(CountWaits(WaitKind::kSleep, 10), 224u);
  EXPECT_EQ(recorded.lines, Lines{"Программирование - OK"});
  EXPECT_TRUE(result.ok);
  ASSERT_EQ(host.positions.size(), 225u);
  EXPECT_EQ(std::vector<int>(host.positions.begin(), host.positions.begin() + 4),
            (std::vector<int>{0, 0, 0, 1}));
  // A pass measures its position against the image's last page, so it ends at 100, where the
  // page-by-page operations stop at 99.
  EXPECT_EQ(host.positions[223], 100);
}

TEST_F(FlashOperationsTest, OnePageImageLeavesTheBarAtZero) {
  Load(1);
  Script script;
  script.Pass(image, false, false);
  Use(script);
  const FlashResult result = Run(&Flasher::Program);
  EXPECT_EQ(device->sent.size(), 65u);
  EXPECT_EQ(host.positions, std::vector<int>{0});  // only the reset after the pass
  EXPECT_TRUE(result.ok);
}

// The initialisation is tried three times and no page request follows. The failed pages stay
// empty, so a caller must look at the result's success flag and not take an empty list for
// success. The bar is still hidden and the operation still returns.
TEST_F(FlashOperationsTest, InitialisationFailureEndsThePassWithoutSummaryOrBeep) {
  Load(1000, /*cbin=*/true);
  for (const bool verify : {false, true}) {
    SCOPED_TRACE(verify);
    recorded.lines.clear();
    host.events.clear();
    device->sent.clear();
    Script script;
    script.Bad(MakeReport({0xC0, 0}));
    Use(script);
    const FlashResult result = Run(verify ? &Flasher::Verify : &Flasher::Program);
    EXPECT_EQ(device->sent, script.sent);
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(result.failed_pages.empty());
    EXPECT_EQ(result.reason.error, LinkError::kBadReply);
    const Lines expected_lines =
        verify ? Lines{"Проверка программирования...",
                       "Ошибка инициализации проверки программирования"}
               : Lines{"Программирование...", "Ошибка инициализации программирования"};
    EXPECT_EQ(recorded.lines, expected_lines);
    const Events expected = {"began", "show", "hide", "pos 0", "returned"};
    EXPECT_EQ(host.events, expected);
  }
}

// The script makes a failing conversion use one reply and other failing commands three, so the
// conversion must not be retried. Page 0 still gets its remaining fills and its write after both
// failures, and although two of its commands failed it is listed once among the failed pages.
TEST_F(FlashOperationsTest, FailuresDoNotStopThePass) {
  Load(512, /*cbin=*/true);
  Script script;
  script.Ok(MakeReport({0xC0, 0}));
  // Page 0: the fill at offset 8 and the conversion fail; page 1: the write fails.
  script.Page(image, 0, true, false,
              [](const Report& r) { return (r[1] == 0xB0 && r[2] == 8) || r[1] == 0xBD; });
  script.Page(image, 1, true, false, [](const Report& r) { return r[1] == 0xF4; });
  Use(script);
  const FlashResult result = Run(&Flasher::Program);
  EXPECT_EQ(device->sent, script.sent);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(recorded.lines,
            (Lines{"Программирование...", "Ошибка заполнения буфера", "Ошибка преобразования",
                   "Ошибка записи страницы 1", "Программирование - ERR"}));
  EXPECT_EQ(host.beeps, 1);
  EXPECT_EQ(result.failed_pages, (std::vector<int>{0, 1}));
}

TEST_F(FlashOperationsTest, VerificationChecksEachPageAndWaitsOneMillisecond) {
  Load(600);  // three pages
  Script script;
  script.Page(image, 0, false, true);
  script.Page(image, 1, false, true, [](const Report& r) { return r[1] == 0xF5; });
  script.Page(image, 2, false, true);
  Use(script);
  const FlashResult result = Run(&Flasher::Verify);
  EXPECT_EQ(device->sent, script.sent);
  EXPECT_EQ(recorded.lines,
            (Lines{"Проверка программирования...", "Ошибка проверки записи страницы 1",
                   "Проверка программирования - ERR"}));
  // One wait for each page and not for each try: page 1 is checked three times, yet three pages
  // give three waits.
  EXPECT_EQ(clock.waits, (std::vector<FakeClock::Taken>(3, {WaitKind::kPump, 1})));
  // The last page is 2, so the three pages stand at 0, 100 / 2 = 50 and 200 / 2 = 100, followed by
  // the reset.
  EXPECT_EQ(host.positions, (std::vector<int>{0, 50, 100, 0}));
  EXPECT_EQ(result.step, FlashStep::kVerify);
  EXPECT_EQ(result.failed_pages, std::vector<int>{1});
}

// A page loop takes the device's lock once for all its transactions, each of which then only
// counts it once more (on the virtual device that spares two requests per transaction), and
// gives it back when it returns. A lock another program holds as the loop starts is not waited
// for there: each transaction waits for it as it always has.
TEST_F(FlashOperationsTest, APageLoopHoldsTheDevicesLockFromItsFirstTransactionToItsLast) {
  struct Case {
    const char* name;
    int held_elsewhere;      // tries on which another program holds the lock
    int locks_at_transfers;  // locks counted at every send and receive
  };
  // With the lock free, each transfer sees two locks, the loop's and the transaction's own. When
  // the loop's single try fails, it carries on without one, and each transfer sees just the
  // transaction's lock.
  for (const Case& c : {Case{"free", 0, 2}, Case{"held by another program at first", 1, 1}}) {
    SCOPED_TRACE(c.name);
    Load(600);  // three pages
    Script script;
    for (int page = 0; page < 3; ++page) script.Page(image, page, false, true);
    Use(script);
    device->sent.clear();
    device->locks_at_transfer.clear();
    device->lock_tries = 0;
    device->lockable = true;
    device->held_elsewhere = c.held_elsewhere;
    clock.waits.clear();
    const FlashResult result = Run(&Flasher::Verify);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(device->sent, script.sent);
    // Builds a list of the same length filled with the expected count, so every transfer is
    // checked without fixing how many there are.
    EXPECT_EQ(device->locks_at_transfer,
              std::vector<int>(device->locks_at_transfer.size(), c.locks_at_transfers));
    EXPECT_EQ(device->locks_held, 0);
    // The loop's own try (which found it taken elsewhere, or not), then one per transaction.
    EXPECT_EQ(device->lock_tries, 1 + int(script.sent.size()));
    // Nothing waited for the lock.
    EXPECT_EQ(clock.waits, (std::vector<FakeClock::Taken>(3, {WaitKind::kPump, 1})));
  }
}

TEST_F(FlashOperationsTest, StartWaitsBeforeTheBeepRestartAfterIt) {
  // Writes the waits into the same list as the beeps, since the clock's own record could not show
  // which of the two came first.
  clock.on_pump = [this](std::uint32_t ms) { host.Add("wait " + std::to_string(ms)); };
  device->replies = {GoodReply(MakeReport({0xA0})), GoodReply(MakeReport({0xAA}))};
  flash.StartApplication(host);
  flash.Restart(host);
  EXPECT_EQ(device->sent, (std::vector<Report>{MakeReport({0xA0}), MakeReport({0xAA})}));
  EXPECT_EQ(recorded.lines, (Lines{"Попытка запуска приложения...", "Попытка перезагрузки..."}));
  EXPECT_EQ(host.events, (Events{"began", "wait 1000", "beep", "returned", "began", "beep",
                                 "wait 1000", "returned"}));
}

// The device leaves during the settle wait of page 2: every later command fails, each with its
// line, and the result says the device has gone.
TEST_F(FlashOperationsTest, DetachedDuringAnOperationRunsToItsEndAndSaysTheDeviceIsLost) {
  Script script;
  script.Ok(MakeReport({0xF0, 0})).Ok(MakeReport({0xF0, 1}));
  Use(script);
  clock.on_pump = [this](std::uint32_t) {
    // Three requests sent means that page 2's erase is out and its reply has not been read. The
    // link's pointer is tested first because later waits also reach this hook. Resetting it
    // detaches the device from the link, while the fixture can still read what the device
    // received.
    if (device->sent.size() == 3 && link.AttachedDevice) link.AttachedDevice.reset();
  };
  const FlashResult result = Run(&Flasher::ErasePages);
  EXPECT_EQ(device->sent.size(), 3u);
  EXPECT_FALSE(result.ok);
  // The start line, two lines for each of pages 2 to 223, which is 222 pages, and the summary: 446
  // lines in all. The start line stays at index 0, so page 2 is at index 1.
  EXPECT_EQ(recorded.lines.size(), 1u + 2u * 222u + 1u);
  EXPECT_EQ(recorded.lines[1], "Ошибка стирания страницы 2");
  EXPECT_EQ(recorded.lines.back(), "Cтирание - ERR");
  EXPECT_EQ(result.failed_pages.size(), 222u);
  EXPECT_EQ(result.failed_pages.front(), 2);
  EXPECT_TRUE(result.lost);
  EXPECT_EQ(result.reason.error, LinkError::kNoDevice);
}

TEST_F(FlashOperationsTest, UpdateSuccessLines) {
  for (const bool cbin : {false, true}) {
    SCOPED_TRACE(cbin);
    Load(300, cbin);
    host.beeps = 0;
    host.events.clear();
    recorded.lines.clear();
    device->sent.clear();
    Script script = UpdateScript(image, cbin);
    Use(script);
    const FlashResult result = Update();
    // The script's last request is the application start, which the update itself does not send.
    // Stopping here on failure avoids starting the application after a failed update, and the
    // requests are compared after the start below.
    ASSERT_TRUE(result.ok);
    // The window starts the application after a successful update.
    flash.StartApplication(host);
    EXPECT_EQ(device->sent, script.sent);
    EXPECT_EQ(recorded.lines,
              (Lines{"**** ОБНОВЛЕНИЕ ****", "Cтирание - OK", "Проверка стирания - OK",
                     "Программирование - OK", "Проверка программирования - OK",
                     "*** ОБНОВЛЕНИЕ - OK ***", "Попытка запуска приложения..."}));
    // One beep for each of the four steps and one for the application start.
    EXPECT_EQ(host.beeps, 5);
    EXPECT_TRUE(host.Only("ask").empty());
  }
}

// kv318ctl's update: the same steps and requests, without the update's own lines.
TEST_F(FlashOperationsTest, UpdateOfStepsOnlyLogsTheStepsAlone) {
  Load(300);
  Script script = UpdateScript(image, false);
  // The script ends with the start request, which this update leaves to its caller.
  script.sent.pop_back();
  Use(script);
  const FlashResult result = flash.Update(host, host, UpdateLines::kStepsOnly);
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.step, FlashStep::kVerify);
  EXPECT_EQ(device->sent, script.sent);
  EXPECT_EQ(recorded.lines, (Lines{"Cтирание - OK", "Проверка стирания - OK",
                                   "Программирование - OK", "Проверка программирования - OK"}));
}

// The script holds replies for the three erase tries alone, so equal request lists prove that
// neither the blank check nor programming was begun.
TEST_F(FlashOperationsTest, FirstFailureEndsTheChainAndAsks) {
  Load(300);
  // Erase fails: no further step, the question at once; No ends everything.
  Script script;
  script.Bad(MakeReport({0xF1, 0, 223}));
  Use(script);
  host.answers = {false};
  const FlashResult result = Update();
  EXPECT_EQ(device->sent, script.sent);
  EXPECT_EQ(recorded.lines, (Lines{"**** ОБНОВЛЕНИЕ ****", "Cтирание - ERR"}));
  EXPECT_EQ(host.Only("ask").size(), 1u);
  EXPECT_EQ(host.events.back(), "ask");
  // Asked after the failed step has returned (in the window: idle while asking).
  EXPECT_EQ(host.events[host.events.size() - 2], "returned");
  ASSERT_EQ(host.asked_with.size(), 1u);
  EXPECT_EQ(host.asked_with[0].step, FlashStep::kEraseAll);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.step, FlashStep::kEraseAll);
}

// A Yes repeats the chain from the erase, not from the step that failed. The script is therefore a
// good erase and a failed blank check, followed by a complete update, and the opening line appears
// twice in the log.
TEST_F(FlashOperationsTest, YesRunsTheWholeChainAgain) {
  Load(300);
  Script script;
  script.Ok(MakeReport({0xF1, 0, 223})).Bad(MakeReport({0xF3, 0, 223}));
  Script again = UpdateScript(image, false);
  script.sent.insert(script.sent.end(), again.sent.begin(), again.sent.end());
  script.replies.insert(script.replies.end(), again.replies.begin(), again.replies.end());
  Use(script);
  host.answers = {true};
  ASSERT_TRUE(Update().ok);
  flash.StartApplication(host);
  EXPECT_EQ(device->sent, script.sent);
  EXPECT_EQ(recorded.lines,
            (Lines{"**** ОБНОВЛЕНИЕ ****", "Cтирание - OK", "Проверка стирания - ERR",
                   "**** ОБНОВЛЕНИЕ ****", "Cтирание - OK", "Проверка стирания - OK",
                   "Программирование - OK", "Проверка программирования - OK",
                   "*** ОБНОВЛЕНИЕ - OK ***", "Попытка запуска приложения..."}));
  EXPECT_EQ(host.Only("ask").size(), 1u);
  EXPECT_EQ(host.asked_with[0].step, FlashStep::kBlankCheckAll);
}

// No answer is queued, so the question is answered No. The two beeps belong to the erase and the
// blank check: an initialisation that fails ends its step without one.
TEST_F(FlashOperationsTest, CbinInitFailureLeadsToTheQuestion) {
  Load(300, /*cbin=*/true);
  Script script;
  script.Ok(MakeReport({0xF1, 0, 223})).Ok(MakeReport({0xF3, 0, 223})).Bad(MakeReport({0xC0, 0}));
  Use(script);
  const FlashResult result = Update();
  EXPECT_EQ(recorded.lines.back(), "Ошибка инициализации программирования");
  EXPECT_EQ(recorded.lines[recorded.lines.size() - 2], "Программирование...");
  EXPECT_EQ(host.Only("ask").size(), 1u);
  EXPECT_EQ(host.Only("beep").size(), 2u);
  EXPECT_EQ(result.step, FlashStep::kProgram);
  EXPECT_TRUE(result.failed_pages.empty());
}

// The image is looked at again in each round, before the erase. Otherwise a retry would wipe the
// device with nothing to write afterwards. The missing file empties the image while the question
// is open, the Yes starts a second round, and that round ends with no request sent and no second
// question.
TEST_F(FlashOperationsTest, RetryAfterTheImageWasEmptiedDoesNotErase) {
  Load(300);
  Script script;
  script.Bad(MakeReport({0xF1, 0, 223}));
  Use(script);
  host.answers = {true};
  host.on_ask = [this] {
    image.LoadFirmwareFile(QString::fromStdString(testing::TempPath("no_such.bin")), log);
  };
  const FlashResult result = Update();
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(device->sent, script.sent);
  EXPECT_EQ(recorded.lines.back(), "Файл прошивки не загружен");
  EXPECT_EQ(recorded.lines[recorded.lines.size() - 2], "**** ОБНОВЛЕНИЕ ****");
  EXPECT_EQ(host.Only("ask").size(), 1u);
}

// Each failed command gives the result its reason; the last one's counts. A device that has gone
// makes the result lost, which a retry policy may read; a device that answers wrongly does not.
TEST_F(FlashOperationsTest, TheResultCarriesTheLinksReason) {
  Load(300);
  struct Row {
    const char* name;
    std::function<void()> arrange;
    LinkError error;
    bool lost;
  };
  const std::vector<Row> rows = {
      {"bad reply",
       [this] {
         Report bad = GoodReply(MakeReport({0xF1, 0, 223}));
         bad[4] = 1;
         device->replies = {bad, bad, bad};
       },
       LinkError::kBadReply, false},
      {"no reply", [this] { device->replies.clear(); }, LinkError::kShortTransfer, false},
      {"no device", [this] { link.AttachedDevice.reset(); }, LinkError::kNoDevice, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Attaches the device again before the row sets up its failure, so that a row which removes it
    // cannot affect another.
    link.AttachedDevice = device;
    row.arrange();
    host.asked_with.clear();
    const FlashResult result = flash.Update(host, host, UpdateLines::kStepsOnly);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.step, FlashStep::kEraseAll);
    EXPECT_EQ(result.reason.error, row.error);
    EXPECT_EQ(result.lost, row.lost);
    ASSERT_EQ(host.asked_with.size(), 1u);
    EXPECT_EQ(host.asked_with[0].lost, row.lost);
  }
}

// kv318ctl's engine ends an operation at the command that finds the device gone: nothing more is
// sent or logged by the engine (the window's runs every page, as above).
TEST_F(FlashOperationsTest, EndingAtOnceWhenTheDeviceGoesTriesAndLogsNothingMore) {
  Load(600);  // three pages
  // A second engine over the same commands, image, log and clock, differing from the fixture's in
  // what it does when the device goes.
  Flasher ending(commands, image, log, clock, OnDeviceGone::kEndAtOnce);
  struct Row {
    const char* name;
    FlashResult (Flasher::*operation)(FlashProgress&);
    std::size_t answered;  // requests answered before the device goes
    Lines lines;
    Events events;
  };
  // An operation cut short this way writes no summary and gives no beep, and the page it stopped
  // in takes no bar step. It still returns, and hides the bar if it had shown one, so the frame
  // around it stays balanced.
  const std::vector<Row> rows = {
      {"programming",
       &Flasher::Program,
       65 + 3,  // page 0, then three fills of page 1
       {"Программирование...", "Ошибка заполнения буфера"},
       {"began", "show", "pos 0", "hide", "pos 0", "returned"}},
      {"erase page by page",
       &Flasher::ErasePages,
       2,
       {"Cтирание...", "Ошибка стирания страницы 2"},  // the command's line, not the page's

       {"began", "show", "pos 0", "pos 0", "hide", "pos 0", "returned"}},
      {"erase whole", &Flasher::EraseAll, 0, {"Cтирание..."}, {"began", "returned"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    link.AttachedDevice = device;
    device->sent.clear();
    recorded.lines.clear();
    host.events.clear();
    Script script;
    script.Pass(image, false, false);
    if (row.operation == &Flasher::ErasePages) {
      script = Script();
      script.Ok(MakeReport({0xF0, 0})).Ok(MakeReport({0xF0, 1}));
    }
    device->replies = std::move(script.replies);
    const std::size_t answered = row.answered;
    // Detaches the device just before the transaction that follows the given number of requests.
    // With 68 for programming, page 0 has used 65 and page 1 three, so the fourth fill of page 1
    // finds no device. With 0 the very first request does.
    link.BeforeTransaction = [this, answered] {
      if (device->sent.size() == answered) link.AttachedDevice.reset();
    };
    const FlashResult result = (ending.*row.operation)(host);
    // The hook is taken off so that it cannot act on any transaction outside this row's run.
    link.BeforeTransaction = nullptr;
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(result.lost);
    EXPECT_EQ(result.reason.error, LinkError::kNoDevice);
    EXPECT_EQ(device->sent.size(), row.answered);
    EXPECT_EQ(recorded.lines, row.lines);
    EXPECT_EQ(host.events, row.events);
  }
}

}  // namespace
}  // namespace kv318::updater
