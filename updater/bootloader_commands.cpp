#include "updater/bootloader_commands.h"

#include <array>
#include <charconv>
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

constexpr std::size_t Index(Op op) { return static_cast<std::size_t>(op); }

// The most arguments a request carries (bytes 2..8).
constexpr std::size_t kMaxArgs = kReportSize - 2;
// The longest page number in a failure line.
constexpr std::size_t kPageDigits = 3;

// The parts of a row's command that do not depend on the arguments.
Command DescribeRow(const Row& row) {
  Command command;
  command.code = row.code;
  command.args.reserve(kMaxArgs);
  command.settle = row.settle;
  const Check check = row.check;
  command.check = [check](const Report& out, const Report& in) { return Judge(check, out, in); };
  command.retry_wait_ms = row.retry_wait_ms;
  command.tries = row.tries;
  if (row.failure_line != nullptr) {
    command.failure_line = row.failure_line;
    command.failure_line.reserve(command.failure_line.size() + kPageDigits);
  }
  return command;
}

// Fills the arguments into a command described by DescribeRow(row): the request's bytes, the
// settle wait of a range, and the page of a page command (its first argument) in the failure line.
void FillArgs(const Row& row, std::span<const std::uint8_t> args, Command& command) {
  command.args.assign(args.begin(), args.end());
  command.settle = row.settle;
  if (row.settle_per_page_ms != 0 && args.size() >= 2) {
    const std::uint32_t pages_beyond_first = static_cast<std::uint32_t>(args[1]) - args[0];
    command.settle.ms += pages_beyond_first * row.settle_per_page_ms;
  }
  if (row.failure_line != nullptr && row.page_in_line) {
    command.failure_line.resize(std::char_traits<char>::length(row.failure_line));
    char digits[kPageDigits + 1];
    const auto end = std::to_chars(digits, digits + sizeof digits, int{args[0]}).ptr;
    command.failure_line.append(digits, end);
  }
}

}  // namespace

BootloaderCommands::BootloaderCommands(DeviceLink& link) : link_(link) {
  described_.reserve(kTable.size());
  for (const Row& row : kTable) described_.push_back(DescribeRow(row));
}

TransactionResult BootloaderCommands::RunOp(std::size_t op, std::span<const std::uint8_t> args) {
  const Row& row = kTable[op];
  if (link_.Busy()) {
    Command own = DescribeRow(row);
    FillArgs(row, args, own);
    return link_.Run(own);
  }
  Command& command = described_[op];
  FillArgs(row, args, command);
  return link_.Run(command);
}

bool BootloaderCommands::ReadGroupCode(std::uint8_t& code) {
  if (!RunOp(Index(Op::kReadGroupCode), {})) return false;
  code = DecodeIdentity(link_.ReportIn).group;
  return true;
}

bool BootloaderCommands::ReadFirmwareVersion(std::int32_t& version) {
  if (!RunOp(Index(Op::kReadFirmwareVersion), {})) return false;
  version = DecodeIdentity(link_.ReportIn).version;
  return true;
}

TransactionResult BootloaderCommands::ErasePage(std::uint8_t page) {
  return RunOp(Index(Op::kErasePage), std::array<std::uint8_t, 1>{page});
}

TransactionResult BootloaderCommands::EraseRange(std::uint8_t first, std::uint8_t last) {
  // The settle wait grows with last - first; a reversed range would wait for days.
  if (first > last) return {LinkError::kBadReply, 0};
  return RunOp(Index(Op::kEraseRange), std::array<std::uint8_t, 2>{first, last});
}

TransactionResult BootloaderCommands::CheckErasePage(std::uint8_t page) {
  return RunOp(Index(Op::kCheckErasePage), std::array<std::uint8_t, 1>{page});
}

TransactionResult BootloaderCommands::CheckEraseRange(std::uint8_t first, std::uint8_t last) {
  return RunOp(Index(Op::kCheckEraseRange), std::array<std::uint8_t, 2>{first, last});
}

TransactionResult BootloaderCommands::FillBuffer(std::uint8_t offset,
                                                 std::span<const std::uint8_t, kFillSize> bytes) {
  const std::array<std::uint8_t, 1 + kFillSize> args{offset, bytes[0], bytes[1], bytes[2],
                                                     bytes[3]};
  return RunOp(Index(Op::kFillBuffer), args);
}

TransactionResult BootloaderCommands::ConvertBuffer() {
  return RunOp(Index(Op::kConvertBuffer), {});
}

TransactionResult BootloaderCommands::InitProgramming(std::uint8_t argument) {
  return RunOp(Index(Op::kInitProgramming), std::array<std::uint8_t, 1>{argument});
}

TransactionResult BootloaderCommands::WritePage(std::uint8_t page) {
  return RunOp(Index(Op::kWritePage), std::array<std::uint8_t, 1>{page});
}

TransactionResult BootloaderCommands::CheckWritePage(std::uint8_t page) {
  return RunOp(Index(Op::kCheckWritePage), std::array<std::uint8_t, 1>{page});
}

void BootloaderCommands::RunApplication() {
  [[maybe_unused]] const TransactionResult answered = RunOp(Index(Op::kRunApplication), {});
}

void BootloaderCommands::Reboot() {
  [[maybe_unused]] const TransactionResult answered = RunOp(Index(Op::kReboot), {});
}

}  // namespace kv318::updater
