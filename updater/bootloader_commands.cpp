#include "updater/bootloader_commands.h"

#include <array>
#include <string>

#include "link/identity.h"

namespace kv318::updater {

namespace {

// How a reply is judged. Byte numbers are those of the 9-byte report.
enum class Check {
  kEcho,             // byte 1 echoes the code
  kEchoStatus,       // and byte 2 is the status 1
  kEchoArgStatus,    // and byte 2 echoes the argument, byte 3 is the status 1
  kEchoRangeCount,   // and bytes 2, 3 echo first and last, byte 4 is the page count
  kEchoFillRequest,  // bytes 1..6 (code, offset, four data bytes) come back unchanged
};

bool Judge(Check check, const Report& out, const Report& in) {
  if (in[1] != out[1]) return false;
  switch (check) {
    case Check::kEcho:
      return true;
    case Check::kEchoStatus:
      return in[2] == 1;
    case Check::kEchoArgStatus:
      return in[2] == out[2] && in[3] == 1;
    case Check::kEchoRangeCount:
      return in[2] == out[2] && in[3] == out[3] &&
             in[4] == static_cast<std::uint8_t>(out[3] - out[2] + 1);
    case Check::kEchoFillRequest:
      for (std::size_t i = 2; i <= 6; ++i) {
        if (in[i] != out[i]) return false;
      }
      return true;
  }
  return false;
}

enum class Op {
  kReadGroupCode,
  kReadFirmwareVersion,
  kErasePage,
  kEraseRange,
  kCheckErasePage,
  kCheckEraseRange,
  kFillBuffer,
  kConvertBuffer,
  kInitProgramming,
  kWritePage,
  kCheckWritePage,
  kRunApplication,
  kReboot,
  kCount
};

struct Row {
  Op op;
  std::uint8_t code;
  Wait settle;                       // between a successful send and the receive
  std::uint32_t settle_per_page_ms;  // added per page beyond the first of a range
  Check check;
  std::uint32_t retry_wait_ms;  // PumpWait after a reply that failed its check
  int tries;
  const char* failure_line;  // nullptr: the command reports nothing
  bool page_in_line;         // the failure line ends with the page number
};

constexpr Wait kNone{0, WaitKind::kPump};
constexpr Wait Pump(std::uint32_t ms) { return Wait{ms, WaitKind::kPump}; }
constexpr Wait Sleep(std::uint32_t ms) { return Wait{ms, WaitKind::kSleep}; }

// clang-format off
constexpr std::array<Row, static_cast<std::size_t>(Op::kCount)> kTable{{
  // op                    code                    settle     per page check                  retry tries failure line            page
  {Op::kReadGroupCode,       code::kIdentify,        kNone,     0,  Check::kEcho,            10, 3, kGroupCodeReadFailed,  false},
  {Op::kReadFirmwareVersion, code::kIdentify,        kNone,     0,  Check::kEcho,            10, 3, kVersionReadFailed,    false},
  {Op::kErasePage,           code::kErasePage,       Pump(8),   0,  Check::kEchoArgStatus,    0, 3, kErasePageFailed,      true},
  {Op::kEraseRange,          code::kEraseRange,      kNone,     10, Check::kEchoRangeCount,   0, 3, nullptr,               false},
  {Op::kCheckErasePage,      code::kCheckErasePage,  kNone,     0,  Check::kEchoArgStatus,   20, 3, nullptr,               false},
  {Op::kCheckEraseRange,     code::kCheckEraseRange, Pump(1000), 0, Check::kEchoRangeCount,   0, 3, nullptr,               false},
  {Op::kFillBuffer,          code::kFillBuffer,      kNone,     0,  Check::kEchoFillRequest,  0, 3, kFillBufferFailed,     false},
  // The device converts the buffer in place: a second request would convert it twice, so one
  // try only, and a plain sleep so that nothing else can run against the half-done buffer.
  {Op::kConvertBuffer,       code::kConvertBuffer,   Sleep(10), 0,  Check::kEchoStatus,       0, 1, kConvertFailed,        false},
  {Op::kInitProgramming,     code::kInitProgramming, kNone,     0,  Check::kEchoArgStatus,    0, 3, nullptr,               false},
  {Op::kWritePage,           code::kWritePage,       Pump(8),   0,  Check::kEchoArgStatus,    0, 3, kWritePageFailed,      true},
  {Op::kCheckWritePage,      code::kCheckWritePage,  kNone,     0,  Check::kEchoArgStatus,    0, 3, kCheckWritePageFailed, true},
  {Op::kRunApplication,      code::kRunApplication,  kNone,     0,  Check::kEchoStatus,      10, 3, nullptr,               false},
  {Op::kReboot,              code::kReboot,          kNone,     0,  Check::kEchoStatus,      10, 3, nullptr,               false},
}};
// clang-format on

constexpr bool TableInOrder() {
  for (std::size_t i = 0; i < kTable.size(); ++i) {
    if (static_cast<std::size_t>(kTable[i].op) != i) return false;
  }
  return true;
}
static_assert(TableInOrder(), "the table is indexed by Op");

const Row& RowOf(Op op) { return kTable[static_cast<std::size_t>(op)]; }

// The link's description of one command from its row. The page commands name their page, their
// first argument, in the failure line.
Command Describe(Op op, std::vector<std::uint8_t> args) {
  const Row& row = RowOf(op);
  Command command;
  command.code = row.code;
  command.args = std::move(args);
  command.settle = row.settle;
  if (row.settle_per_page_ms != 0 && command.args.size() >= 2) {
    const std::uint32_t pages_beyond_first =
        static_cast<std::uint32_t>(command.args[1]) - command.args[0];
    command.settle.ms += pages_beyond_first * row.settle_per_page_ms;
  }
  const Check check = row.check;
  command.check = [check](const Report& out, const Report& in) { return Judge(check, out, in); };
  command.retry_wait_ms = row.retry_wait_ms;
  command.tries = row.tries;
  if (row.failure_line != nullptr) {
    command.failure_line = row.failure_line;
    if (row.page_in_line) command.failure_line += std::to_string(int{command.args[0]});
  }
  return command;
}

}  // namespace

bool BootloaderCommands::ReadGroupCode(std::uint8_t& code) {
  if (!link_.Run(Describe(Op::kReadGroupCode, {}))) return false;
  code = DecodeIdentity(link_.ReportIn).group;
  return true;
}

bool BootloaderCommands::ReadFirmwareVersion(std::int32_t& version) {
  if (!link_.Run(Describe(Op::kReadFirmwareVersion, {}))) return false;
  version = DecodeIdentity(link_.ReportIn).version;
  return true;
}

TransactionResult BootloaderCommands::ErasePage(std::uint8_t page) {
  return link_.Run(Describe(Op::kErasePage, {page}));
}

TransactionResult BootloaderCommands::EraseRange(std::uint8_t first, std::uint8_t last) {
  // The settle wait grows with last - first; a reversed range would wait for days.
  if (first > last) return {LinkError::kBadReply, 0};
  return link_.Run(Describe(Op::kEraseRange, {first, last}));
}

TransactionResult BootloaderCommands::CheckErasePage(std::uint8_t page) {
  return link_.Run(Describe(Op::kCheckErasePage, {page}));
}

TransactionResult BootloaderCommands::CheckEraseRange(std::uint8_t first, std::uint8_t last) {
  return link_.Run(Describe(Op::kCheckEraseRange, {first, last}));
}

TransactionResult BootloaderCommands::FillBuffer(std::uint8_t offset,
                                                 std::span<const std::uint8_t, kFillSize> bytes) {
  std::vector<std::uint8_t> args{offset};
  args.insert(args.end(), bytes.begin(), bytes.end());
  return link_.Run(Describe(Op::kFillBuffer, std::move(args)));
}

TransactionResult BootloaderCommands::ConvertBuffer() {
  return link_.Run(Describe(Op::kConvertBuffer, {}));
}

TransactionResult BootloaderCommands::InitProgramming(std::uint8_t argument) {
  return link_.Run(Describe(Op::kInitProgramming, {argument}));
}

TransactionResult BootloaderCommands::WritePage(std::uint8_t page) {
  return link_.Run(Describe(Op::kWritePage, {page}));
}

TransactionResult BootloaderCommands::CheckWritePage(std::uint8_t page) {
  return link_.Run(Describe(Op::kCheckWritePage, {page}));
}

void BootloaderCommands::RunApplication() {
  [[maybe_unused]] const TransactionResult answered = link_.Run(Describe(Op::kRunApplication, {}));
}

void BootloaderCommands::Reboot() {
  [[maybe_unused]] const TransactionResult answered = link_.Run(Describe(Op::kReboot, {}));
}

}  // namespace kv318::updater
