#include "sim/virtual_kv318.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <map>
#include <optional>
#include <span>
#include <sstream>
#include <thread>

namespace kv318::sim {
namespace {

// What a request asks of the board. The codes live in the two command tables below only.
enum class Op {
  // both firmwares
  kIdentify,
  // application firmware
  kRestartToBootloader,
  kReadEeprom,
  kWriteEeprom,
  kReadTempLeds,
  kWriteTempLeds,
  kReadRgbGroup,
  kWriteRgbGroup,
  kReadDigit,
  kWriteDigit,
  // bootloader
  kErasePage,
  kEraseRange,
  kBlankCheckPage,
  kBlankCheckRange,
  kFillBuffer,
  kConvertBuffer,
  kInitProgramming,
  kWritePage,
  kCheckWritePage,
  kStartApplication,
  kRestartBootloader,
};

struct Command {
  std::uint8_t code;
  Op op;
  int index;  // the RGB group (0..4) or display position (0..2) a command is about
};

constexpr Command kApplicationCommands[] = {
    {0x1D, Op::kIdentify, 0},      {0xAA, Op::kRestartToBootloader, 0},
    {0xE0, Op::kReadEeprom, 0},    {0x0E, Op::kWriteEeprom, 0},
    {0x06, Op::kReadTempLeds, 0},  {0x60, Op::kWriteTempLeds, 0},
    {0x16, Op::kReadRgbGroup, 0},  {0x26, Op::kReadRgbGroup, 1},
    {0x36, Op::kReadRgbGroup, 2},  {0x46, Op::kReadRgbGroup, 3},
    {0x56, Op::kReadRgbGroup, 4},  {0x61, Op::kWriteRgbGroup, 0},
    {0x62, Op::kWriteRgbGroup, 1}, {0x63, Op::kWriteRgbGroup, 2},
    {0x64, Op::kWriteRgbGroup, 3}, {0x65, Op::kWriteRgbGroup, 4},
    {0x76, Op::kReadDigit, 0},     {0x86, Op::kReadDigit, 1},
    {0x96, Op::kReadDigit, 2},     {0x67, Op::kWriteDigit, 0},
    {0x68, Op::kWriteDigit, 1},    {0x69, Op::kWriteDigit, 2},
};

constexpr Command kBootloaderCommands[] = {
    {0x1D, Op::kIdentify, 0},         {0xF0, Op::kErasePage, 0},
    {0xF1, Op::kEraseRange, 0},       {0xF2, Op::kBlankCheckPage, 0},
    {0xF3, Op::kBlankCheckRange, 0},  {0xB0, Op::kFillBuffer, 0},
    {0xBD, Op::kConvertBuffer, 0},    {0xC0, Op::kInitProgramming, 0},
    {0xF4, Op::kWritePage, 0},        {0xF5, Op::kCheckWritePage, 0},
    {0xA0, Op::kStartApplication, 0}, {0xAA, Op::kRestartBootloader, 0},
};

constexpr std::uint8_t kApplicationGroupCode = '0';
constexpr std::uint8_t kBootloaderGroupCode = '2';
constexpr std::uint8_t kStatusOk = 1;
constexpr std::uint8_t kStatusFailed = 0;
// Byte 5 of the range replies when no page failed.
constexpr std::uint8_t kNoFailedPage = 0xFF;
constexpr std::uint8_t kErased = 0xFF;

std::optional<Command> FindCommand(Firmware firmware, std::uint8_t code) {
  const auto find = [code](const auto& table) -> std::optional<Command> {
    for (const Command& command : table)
      if (command.code == code) return command;
    return std::nullopt;
  };
  return firmware == Firmware::kApplication ? find(kApplicationCommands)
                                            : find(kBootloaderCommands);
}

// The byte-wise key and the rotations of the .cbin conversion (see ConvertPage).
constexpr int kCbinShift = 37;  // .cbin byte (i + 37) mod 256 holds flash byte i
constexpr int kCbinBitRotation = 3;
std::uint8_t CbinKey(int i) { return static_cast<std::uint8_t>((i * 167 + 0x5B) ^ (i >> 3)); }
std::uint8_t RotateLeft(std::uint8_t v, int n) {
  return static_cast<std::uint8_t>((v << n) | (v >> (8 - n)));
}
std::uint8_t RotateRight(std::uint8_t v, int n) {
  return static_cast<std::uint8_t>((v >> n) | (v << (8 - n)));
}

}  // namespace

namespace detail {

struct Board {
  explicit Board(VirtualKv318::Settings s) : settings(std::move(s)), firmware(settings.firmware) {
    flash.fill(kErased);
    eeprom.fill(kErased);
    page_buffer.fill(kErased);
  }

  VirtualKv318::Settings settings;
  Firmware firmware;
  bool on_bus = true;
  std::optional<Report> pending;            // the answer to the last request
  std::optional<Firmware> leave_when_read;  // leave once the pending answer has been read
  Faults faults;
  std::vector<TraceEntry> trace;
  bool trace_enabled = true;
  // How much longer than asked the latency sleeps have lasted so far (see Pause).
  std::chrono::nanoseconds latency_overshoot{0};

  std::array<std::uint8_t, kFlashSize> flash{};
  std::array<std::uint8_t, kPageSize> page_buffer{};
  std::array<std::uint8_t, 256> eeprom{};
  std::array<std::uint8_t, 5> temp_leds{};
  std::array<std::uint8_t, 15> rgb_leds{};
  std::array<std::array<std::uint8_t, 5>, 3> digits{};

  std::uint8_t* Page(int page) { return flash.data() + page * kPageSize; }
  bool EraseFails(int page) const { return faults.erase_fails.count(page) != 0; }
  bool IsBlank(int page) {
    const std::uint8_t* p = Page(page);
    return !EraseFails(page) && std::all_of(p, p + kPageSize, [](auto b) { return b == kErased; });
  }
  // Coming onto the bus starts a firmware afresh.
  void Start() {
    pending.reset();
    leave_when_read.reset();
    page_buffer.fill(kErased);
  }
};

}  // namespace detail

struct VirtualKv318::State : detail::Board {
  using Board::Board;
};

namespace {

using detail::Board;

struct Outcome {
  std::optional<Report> reply;              // none: the request gets no answer
  std::optional<Firmware> leave_now;        // leave right after the set-feature
  std::optional<Firmware> leave_when_read;  // leave once the answer has been read
};

bool ValidPage(int page) { return page >= 0 && page < kPageCount; }

// Bytes 2..4 of a range reply: first and last echoed, then how many pages passed, then the
// first page that did not (kNoFailedPage when none did). A range that is empty or reaches past
// the flash is not worked on: count 0.
template <typename PagePasses>
void RangeReply(Report& reply, const Report& request, PagePasses&& passes) {
  const int first = request[2];
  const int last = request[3];
  reply[2] = request[2];
  reply[3] = request[3];
  reply[5] = kNoFailedPage;
  if (first > last || !ValidPage(last)) return;
  int count = 0;
  for (int page = first; page <= last; ++page) {
    if (passes(page))
      ++count;
    else if (reply[5] == kNoFailedPage)
      reply[5] = static_cast<std::uint8_t>(page);
  }
  reply[4] = static_cast<std::uint8_t>(count);
}

Outcome Process(Board& s, const Report& request) {
  Outcome out;
  Report reply{};
  const std::optional<Command> command = FindCommand(s.firmware, request[1]);
  if (!command) {
    out.reply = reply;  // all zero: "not understood"
    return out;
  }
  reply[1] = request[1];
  const int page = request[2];
  switch (command->op) {
    case Op::kIdentify: {
      const bool app = s.firmware == Firmware::kApplication;
      std::uint16_t version = app ? s.settings.application_version : s.settings.bootloader_version;
      if (app && s.settings.application_version_at &&
          *s.settings.application_version_at + 1 < std::uint32_t(kFlashSize)) {
        const std::uint32_t at = *s.settings.application_version_at;
        version = static_cast<std::uint16_t>(s.flash[at] | s.flash[at + 1] << 8);
      }
      reply[2] = app ? kApplicationGroupCode : kBootloaderGroupCode;
      reply[3] = static_cast<std::uint8_t>(version & 0xFF);
      reply[4] = static_cast<std::uint8_t>(version >> 8);
      for (int i = 0; i < 4; ++i)
        reply[5 + i] = static_cast<std::uint8_t>(s.settings.unique_number >> (24 - 8 * i));
      break;
    }
    case Op::kRestartToBootloader:
      // The board drops off the bus at once: nobody reads an answer.
      out.leave_now = Firmware::kBootloader;
      return out;
    case Op::kReadEeprom:
      reply[2] = request[2];
      reply[3] = s.eeprom[request[2]];
      break;
    case Op::kWriteEeprom:
      s.eeprom[request[2]] = request[3];
      reply[2] = request[2];
      reply[3] = s.eeprom[request[2]];
      break;
    case Op::kReadTempLeds:
      std::copy(s.temp_leds.begin(), s.temp_leds.end(), reply.begin() + 2);
      break;
    case Op::kWriteTempLeds:
      std::copy_n(request.begin() + 2, s.temp_leds.size(), s.temp_leds.begin());
      std::copy(s.temp_leds.begin(), s.temp_leds.end(), reply.begin() + 2);
      break;
    case Op::kReadRgbGroup:
      std::copy_n(s.rgb_leds.begin() + 3 * command->index, 3, reply.begin() + 2);
      break;
    case Op::kWriteRgbGroup:
      std::copy_n(request.begin() + 2, 3, s.rgb_leds.begin() + 3 * command->index);
      std::copy_n(s.rgb_leds.begin() + 3 * command->index, 3, reply.begin() + 2);
      break;
    case Op::kReadDigit: {
      const auto& row = s.digits[command->index];
      std::copy(row.begin(), row.end(), reply.begin() + 2);
      break;
    }
    case Op::kWriteDigit: {
      auto& row = s.digits[command->index];
      std::copy_n(request.begin() + 2, row.size(), row.begin());
      std::copy(row.begin(), row.end(), reply.begin() + 2);
      break;
    }
    case Op::kErasePage: {
      const bool ok = ValidPage(page) && !s.EraseFails(page);
      if (ok) std::fill_n(s.Page(page), kPageSize, kErased);
      reply[2] = request[2];
      reply[3] = ok ? kStatusOk : kStatusFailed;
      break;
    }
    case Op::kEraseRange:
      RangeReply(reply, request, [&s](int p) {
        if (s.EraseFails(p)) return false;
        std::fill_n(s.Page(p), kPageSize, kErased);
        return true;
      });
      break;
    case Op::kBlankCheckPage:
      reply[2] = request[2];
      reply[3] = ValidPage(page) && s.IsBlank(page) ? kStatusOk : kStatusFailed;
      break;
    case Op::kBlankCheckRange:
      RangeReply(reply, request, [&s](int p) { return s.IsBlank(p); });
      break;
    case Op::kFillBuffer:
      // The buffer is addressed modulo its size; the programs only send offsets 0, 4, ..., 252.
      for (int i = 0; i < 4; ++i)
        s.page_buffer[static_cast<std::uint8_t>(request[2] + i)] = request[3 + i];
      std::copy(request.begin() + 1, request.begin() + 7, reply.begin() + 1);
      break;
    case Op::kConvertBuffer:
      ConvertPage(s.page_buffer.data());
      reply[2] = kStatusOk;
      break;
    case Op::kInitProgramming:
      s.page_buffer.fill(kErased);
      reply[2] = request[2];
      reply[3] = kStatusOk;
      break;
    case Op::kWritePage: {
      const bool ok = ValidPage(page) && s.faults.write_fails.count(page) == 0;
      if (ok) {
        // NOR flash: programming can only clear bits, so an unerased page ends up as the AND.
        std::uint8_t* p = s.Page(page);
        for (int i = 0; i < kPageSize; ++i) p[i] &= s.page_buffer[i];
      }
      reply[2] = request[2];
      reply[3] = ok ? kStatusOk : kStatusFailed;
      break;
    }
    case Op::kCheckWritePage: {
      const bool ok = ValidPage(page) && s.faults.verify_fails.count(page) == 0 &&
                      std::equal(s.page_buffer.begin(), s.page_buffer.end(), s.Page(page));
      reply[2] = request[2];
      reply[3] = ok ? kStatusOk : kStatusFailed;
      break;
    }
    case Op::kStartApplication:
      reply[2] = kStatusOk;
      out.leave_when_read = Firmware::kApplication;
      break;
    case Op::kRestartBootloader:
      reply[2] = kStatusOk;
      out.leave_when_read = Firmware::kBootloader;
      break;
  }
  out.reply = reply;
  return out;
}

enum class UnplugStep { kNone, kBefore, kAfter };

// unplug_after counts the transfers that reach the board: at 0 the board is already gone when
// the next transfer comes, otherwise it leaves right after the transfer that brings it to 0.
UnplugStep StepUnplug(Faults& f) {
  if (f.unplug_after < 0) return UnplugStep::kNone;
  const UnplugStep step = f.unplug_after == 0     ? UnplugStep::kBefore
                          : --f.unplug_after == 0 ? UnplugStep::kAfter
                                                  : UnplugStep::kNone;
  if (step != UnplugStep::kNone) f.unplug_after = -1;
  return step;
}

// Whether the next set-feature is among `picked`, which then counts down by one.
bool StepPicked(std::set<int>& picked) {
  if (picked.empty()) return false;
  const bool now = picked.count(0) != 0;
  std::set<int> rest;
  for (const int n : picked)
    if (n > 0) rest.insert(n - 1);
  picked = std::move(rest);
  return now;
}

void Record(Board& s, bool set_feature, const Report& report, bool ok) {
  if (!s.trace_enabled) return;
  s.trace.push_back({set_feature, report, ok, std::chrono::steady_clock::now()});
}

// The latency of one transfer. A sleep lasts longer than asked (timer slack, scheduling: some
// 50-150 us on a 1 ms sleep here), which would make the board slower than the latency it is set
// to; the next sleeps are shortened by what the earlier ones overshot, so that over a run of
// transfers the board takes the latency it is set to, on average, without spinning.
void Pause(Board& s, const std::function<void(std::chrono::microseconds)>& wait) {
  using std::chrono::nanoseconds;
  const nanoseconds latency = s.faults.latency;
  if (wait && latency.count() > 0) {
    wait(s.faults.latency);
    return;
  }
  if (latency.count() <= 0) {
    s.latency_overshoot = nanoseconds{0};
    return;
  }
  const nanoseconds want = latency - s.latency_overshoot;
  if (want.count() <= 0) {
    s.latency_overshoot -= latency;
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(want);
  const nanoseconds slept = std::chrono::steady_clock::now() - start;
  // A long stall (the process was descheduled) is not carried over: it is not the board's.
  s.latency_overshoot = std::min(slept - want, latency);
}

}  // namespace

VirtualKv318::VirtualKv318(Settings settings)
    : state_(std::make_shared<State>(std::move(settings))) {}

void VirtualKv318::Leave(Firmware next, bool unplugged) {
  State& s = *state_;
  s.on_bus = false;
  if (!unplugged) s.firmware = next;
  s.Start();
  // Last: the owner may look at the board from the callback.
  if (on_leave) on_leave(next, unplugged);
}

template <typename Work>
bool VirtualKv318::Transfer(bool set_feature, const Report& attempted, const Work& work) {
  State& s = *state_;
  if (!s.on_bus) {
    Record(s, set_feature, attempted, false);
    return false;
  }
  Pause(s, latency_wait);
  const UnplugStep unplug = StepUnplug(s.faults);
  if (unplug == UnplugStep::kBefore) {
    Record(s, set_feature, attempted, false);
    Leave(s.firmware, true);
    return false;
  }
  const TransferResult result = work();
  Record(s, set_feature, result.recorded, result.ok);
  // An injected unplug wins over a restart in the same transfer: the board does not come back.
  if (unplug == UnplugStep::kAfter)
    Leave(s.firmware, true);
  else if (result.leave)
    Leave(*result.leave, false);
  return result.ok;
}

bool VirtualKv318::SetFeature(const Report& request) {
  return Transfer(true, request, [this, &request] {
    State& s = *state_;
    TransferResult result{request, true, std::nullopt};
    const bool picked_silent = StepPicked(s.faults.silent_at);
    const bool picked_wrong_value = StepPicked(s.faults.wrong_value_at);
    if (s.faults.fail_sends > 0) {
      --s.faults.fail_sends;
      result.ok = false;  // the request never reached the firmware
    } else if (s.faults.silent > 0 || picked_silent) {
      if (!picked_silent) --s.faults.silent;
      s.pending.reset();
      s.leave_when_read.reset();
    } else {
      Outcome out = Process(s, request);
      s.pending = out.reply;
      if (picked_wrong_value && s.pending)
        (*s.pending)[2] = static_cast<std::uint8_t>(~(*s.pending)[2]);
      s.leave_when_read = out.leave_when_read;
      result.leave = out.leave_now;
    }
    return result;
  });
}

bool VirtualKv318::GetFeature(Report& reply) {
  return Transfer(false, Report{}, [this, &reply] {
    State& s = *state_;
    TransferResult result;  // a failed receive is recorded as all zero
    if (s.faults.fail_receives > 0) {
      --s.faults.fail_receives;
    } else if (s.pending) {
      Report answer = *s.pending;
      if (s.faults.wrong_echo > 0) {
        --s.faults.wrong_echo;
        answer[1] = static_cast<std::uint8_t>(~answer[1]);
      }
      if (s.faults.wrong_value > 0) {
        --s.faults.wrong_value;
        answer[2] = static_cast<std::uint8_t>(~answer[2]);
      }
      reply = answer;
      result = {answer, true, s.leave_when_read};
    }
    return result;
  });
}

Firmware VirtualKv318::firmware() const { return state_->firmware; }
void VirtualKv318::SetFirmware(Firmware firmware) {
  state_->firmware = firmware;
  state_->Start();
}
std::string VirtualKv318::ProductName() const {
  return state_->firmware == Firmware::kApplication ? state_->settings.application_product
                                                    : state_->settings.bootloader_product;
}
bool VirtualKv318::OnBus() const { return state_->on_bus; }
void VirtualKv318::SetOnBus(bool on_bus) {
  if (on_bus && !state_->on_bus) state_->Start();
  state_->on_bus = on_bus;
}
const VirtualKv318::Settings& VirtualKv318::settings() const { return state_->settings; }
VirtualKv318::Settings& VirtualKv318::settings() { return state_->settings; }
Faults& VirtualKv318::faults() { return state_->faults; }
std::vector<TraceEntry>& VirtualKv318::trace() { return state_->trace; }
void VirtualKv318::SetTraceEnabled(bool enabled) { state_->trace_enabled = enabled; }
std::array<std::uint8_t, kFlashSize>& VirtualKv318::flash() { return state_->flash; }
std::array<std::uint8_t, 256>& VirtualKv318::eeprom() { return state_->eeprom; }
std::array<std::uint8_t, 5>& VirtualKv318::temp_leds() { return state_->temp_leds; }
std::array<std::uint8_t, 15>& VirtualKv318::rgb_leds() { return state_->rgb_leds; }
std::array<std::array<std::uint8_t, 5>, 3>& VirtualKv318::digits() { return state_->digits; }
std::array<std::uint8_t, kPageSize>& VirtualKv318::page_buffer() { return state_->page_buffer; }

// --- the .cbin conversion -------------------------------------------------------------------
//
// A .cbin page is flash content with every byte XORed with a key that depends on its offset,
// rotated left by three bits, and the whole page then rotated by 37 byte positions. An erased
// (all 0xFF) page therefore does not look erased in .cbin form.

void UnconvertPage(std::uint8_t* page256) {
  std::array<std::uint8_t, kPageSize> out{};
  for (int i = 0; i < kPageSize; ++i)
    out[(i + kCbinShift) % kPageSize] =
        RotateLeft(static_cast<std::uint8_t>(page256[i] ^ CbinKey(i)), kCbinBitRotation);
  std::copy(out.begin(), out.end(), page256);
}

void ConvertPage(std::uint8_t* page256) {
  std::array<std::uint8_t, kPageSize> out{};
  for (int i = 0; i < kPageSize; ++i)
    out[i] = static_cast<std::uint8_t>(
        RotateRight(page256[(i + kCbinShift) % kPageSize], kCbinBitRotation) ^ CbinKey(i));
  std::copy(out.begin(), out.end(), page256);
}

std::vector<std::uint8_t> MakeCbin(const std::vector<std::uint8_t>& bin) {
  const std::size_t length = std::min<std::size_t>(bin.size(), kFlashSize);
  const std::size_t pages = (length + kPageSize - 1) / kPageSize;
  std::vector<std::uint8_t> cbin(pages * kPageSize, kErased);
  std::copy_n(bin.begin(), length, cbin.begin());
  for (std::size_t p = 0; p < pages; ++p) UnconvertPage(cbin.data() + p * kPageSize);
  return cbin;
}

// --- the state file -------------------------------------------------------------------------
//
// Text, one "key value" line each, all keys required, closed by a line "end" so that a file cut
// short is refused:
//   kv318-sim-state 1
//   firmware application|bootloader
//   application_version N / bootloader_version N / unique_number N   (decimal)
//   temp_leds HEX / rgb_leds HEX / digits HEX / eeprom HEX           (two hex digits a byte)
//   flash P HEX                                                      (one line per page 0..223)
//   end

namespace {

constexpr const char* kStateMagic = "kv318-sim-state 1";

bool FromDecimal(const std::string& text, std::uint64_t max, std::uint64_t& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty() && value <= max;
}

}  // namespace

bool VirtualKv318::SaveState(const std::string& path) const {
  const State& s = *state_;
  std::array<std::uint8_t, 15> digits{};
  for (std::size_t i = 0; i < digits.size(); ++i) digits[i] = s.digits[i / 5][i % 5];
  std::ostringstream out;
  out << kStateMagic << '\n'
      << "firmware " << (s.firmware == Firmware::kApplication ? "application" : "bootloader")
      << '\n'
      << "application_version " << s.settings.application_version << '\n'
      << "bootloader_version " << s.settings.bootloader_version << '\n'
      << "unique_number " << s.settings.unique_number << '\n'
      << "temp_leds " << ToHex(s.temp_leds) << '\n'
      << "rgb_leds " << ToHex(s.rgb_leds) << '\n'
      << "digits " << ToHex(digits) << '\n'
      << "eeprom " << ToHex(s.eeprom) << '\n';
  for (int page = 0; page < kPageCount; ++page)
    out << "flash " << page << ' '
        << ToHex(std::span(s.flash).subspan(std::size_t(page) * kPageSize, kPageSize)) << '\n';
  out << "end\n";
  return ReplaceFile(path, out.str(), /*owner_only=*/true);
}

bool ReplaceFile(const std::string& path, std::string_view bytes, bool owner_only) {
  // The file may live in a folder others can write to. A fixed temporary name could be a link
  // planted there to make us overwrite some other file; mkostemp makes a new file under a name
  // nobody could guess (O_EXCL, so never through a link), and the rename replaces the entry at
  // `path` itself, a link there included, never what such a link points at.
  std::string temporary = path + ".XXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = true;
  if (!owner_only) {
    // mkostemp makes the file owner-only; an output file gets what a new file would get.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ok = ::fchmod(fd, 0666 & ~mask) == 0;
  }
  for (std::size_t done = 0; ok && done < bytes.size();) {
    const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    ok = wrote > 0;
    if (ok) done += std::size_t(wrote);
  }
  ok = ::close(fd) == 0 && ok;
  if (!ok || std::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

namespace {

// The whole state file, when it is a regular file of a size a state can have. A device such as
// /dev/zero would be read without end, and opening a FIFO would wait for a writer (hence the open
// that does not wait).
std::optional<std::string> ReadStateFile(const std::string& path) {
  constexpr std::size_t kMostBytes = 1024 * 1024;  // a state takes about 120 KB
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  std::string text;
  bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  if (ok) text.resize(kMostBytes + 1);
  std::size_t got = 0;
  while (ok && got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    ok = n >= 0;
    if (n <= 0) break;
    got += std::size_t(n);
  }
  ::close(fd);
  if (!ok || got > kMostBytes) return std::nullopt;
  text.resize(got);
  return text;
}

}  // namespace

bool VirtualKv318::LoadState(const std::string& path) {
  const std::optional<std::string> text = ReadStateFile(path);
  if (!text) return false;
  std::istringstream in(*text);
  std::string line;
  if (!std::getline(in, line) || line != kStateMagic) return false;

  // Parsed into a copy; the board takes it only when the whole file was good.
  Board loaded = *state_;
  std::map<std::string, bool> seen;
  std::array<bool, kPageCount> page_seen{};
  bool ended = false;
  while (std::getline(in, line)) {
    if (ended) return false;  // nothing may follow "end"
    if (line == "end") {
      ended = true;
      continue;
    }
    std::istringstream fields(line);
    std::string key, value, extra;
    if (!(fields >> key >> value)) return false;
    if (key == "flash") {
      std::string hex;
      std::uint64_t page = 0;
      if (!(fields >> hex) || (fields >> extra) || !FromDecimal(value, kPageCount - 1, page) ||
          page_seen[page] ||
          !FromHex(hex, std::span(loaded.Page(static_cast<int>(page)), kPageSize)))
        return false;
      page_seen[page] = true;
      continue;
    }
    if ((fields >> extra) || seen[key]) return false;
    seen[key] = true;
    std::uint64_t number = 0;
    bool ok = false;
    if (key == "firmware") {
      ok = value == "application" || value == "bootloader";
      loaded.firmware = value == "application" ? Firmware::kApplication : Firmware::kBootloader;
    } else if (key == "application_version") {
      ok = FromDecimal(value, 0xFFFF, number);
      loaded.settings.application_version = static_cast<std::uint16_t>(number);
    } else if (key == "bootloader_version") {
      ok = FromDecimal(value, 0xFFFF, number);
      loaded.settings.bootloader_version = static_cast<std::uint16_t>(number);
    } else if (key == "unique_number") {
      ok = FromDecimal(value, 0xFFFFFFFF, number);
      loaded.settings.unique_number = static_cast<std::uint32_t>(number);
    } else if (key == "temp_leds") {
      ok = FromHex(value, loaded.temp_leds);
    } else if (key == "rgb_leds") {
      ok = FromHex(value, loaded.rgb_leds);
    } else if (key == "digits") {
      std::array<std::uint8_t, 15> bytes{};
      ok = FromHex(value, bytes);
      for (std::size_t i = 0; i < bytes.size(); ++i) loaded.digits[i / 5][i % 5] = bytes[i];
    } else if (key == "eeprom") {
      ok = FromHex(value, loaded.eeprom);
    }
    if (!ok) return false;
  }
  const bool complete = ended && seen.size() == 8 &&
                        std::all_of(page_seen.begin(), page_seen.end(), [](bool b) { return b; });
  if (!complete) return false;

  State& s = *state_;
  s.firmware = loaded.firmware;
  s.settings.application_version = loaded.settings.application_version;
  s.settings.bootloader_version = loaded.settings.bootloader_version;
  s.settings.unique_number = loaded.settings.unique_number;
  s.flash = loaded.flash;
  s.eeprom = loaded.eeprom;
  s.temp_leds = loaded.temp_leds;
  s.rgb_leds = loaded.rgb_leds;
  s.digits = loaded.digits;
  s.Start();
  return true;
}

}  // namespace kv318::sim
