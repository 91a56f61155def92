#include "command_set.h"

#include <cstddef>
#include <vector>

namespace kv318 {

namespace {

// What describes one operation of the application firmware on the wire. Every read code is its
// write code with the two hex digits swapped (0x06/0x60, 0x16/0x61, 0xE0/0x0E).
struct OperationSpec {
  std::uint8_t code;
  const char* failure_line;  // logged once when every try failed; none for the restart
};

// The identity reads share one request and take different fields of its reply.
constexpr OperationSpec kReadGroupCode{0x1D, "Ошибка чтения группового кода"};
constexpr OperationSpec kReadFirmwareVersion{0x1D, "Ошибка чтения номера версии прошивки"};
constexpr OperationSpec kReadUniqueNumber{0x1D, "Ошибка чтения уникального номера устройства"};
constexpr OperationSpec kReboot{0xAA, nullptr};
constexpr OperationSpec kReadEeprom{0xE0, "Ошибка чтения EEPROM"};
constexpr OperationSpec kWriteEeprom{0x0E, "Ошибка записи EEPROM"};
constexpr OperationSpec kReadLedT{0x06, "Ошибка чтения LED_T"};
constexpr OperationSpec kWriteLedT{0x60, "Ошибка записи LED_T"};

// Index g-1 is RGB group g. The write lines say "RGBg", the read lines "LED_RGBg".
constexpr std::array<OperationSpec, kRgbGroupCount> kReadRgb{{
    {0x16, "Ошибка чтения LED_RGB1"},
    {0x26, "Ошибка чтения LED_RGB2"},
    {0x36, "Ошибка чтения LED_RGB3"},
    {0x46, "Ошибка чтения LED_RGB4"},
    {0x56, "Ошибка чтения LED_RGB5"},
}};
constexpr std::array<OperationSpec, kRgbGroupCount> kWriteRgb{{
    {0x61, "Ошибка записи RGB1"},
    {0x62, "Ошибка записи RGB2"},
    {0x63, "Ошибка записи RGB3"},
    {0x64, "Ошибка записи RGB4"},
    {0x65, "Ошибка записи RGB5"},
}};

// Index p-1 is position DIG_p. The read line of DIG_2 really is "LED_D12": users and support
// scripts know the message as it has always read.
constexpr std::array<OperationSpec, kDigitPositionCount> kReadDigit{{
    {0x76, "Ошибка чтения LED_D1"},
    {0x86, "Ошибка чтения LED_D12"},
    {0x96, "Ошибка чтения LED_D3"},
}};
constexpr std::array<OperationSpec, kDigitPositionCount> kWriteDigit{{
    {0x67, "Ошибка записи LED_D1"},
    {0x68, "Ошибка записи LED_D2"},
    {0x69, "Ошибка записи LED_D3"},
}};

// The non-volatile write is given time to finish before its echo is fetched. A plain sleep: the
// window must not run other handlers in the middle of a memory write.
constexpr Wait kEepromWriteSettle{5, WaitKind::kSleep};

// Reply bytes from byte 2 on: the first data byte of every reply.
constexpr std::size_t kData = 2;

Command Describe(const OperationSpec& spec) {
  Command command;
  command.code = spec.code;
  command.failure_line = spec.failure_line != nullptr ? spec.failure_line : "";
  // The application firmware answers at once: no settle or retry waits unless stated.
  return command;
}

// The echo alone: reads whose data come back in the place of their (absent) arguments.
bool EchoOnly(const Report& out, const Report& in) { return EchoHolds(out, in); }

}  // namespace

bool ConfiguratorCommands::ReadGroupCode(std::uint8_t& code) {
  Command command = Describe(kReadGroupCode);
  command.check = EchoOnly;
  if (!link_.Run(command)) return false;
  code = link_.ReportIn[2];
  return true;
}

bool ConfiguratorCommands::ReadFirmwareVersion(std::int32_t& version) {
  Command command = Describe(kReadFirmwareVersion);
  command.check = EchoOnly;
  if (!link_.Run(command)) return false;
  // Low byte first.
  version = link_.ReportIn[3] + 256 * link_.ReportIn[4];
  return true;
}

bool ConfiguratorCommands::ReadUniqueNumber(std::uint32_t& number) {
  Command command = Describe(kReadUniqueNumber);
  command.check = EchoOnly;
  if (!link_.Run(command)) return false;
  // High byte first, unsigned all through: a first byte of 0x80 and above stays positive.
  const Report& in = link_.ReportIn;
  number = (std::uint32_t{in[5]} << 24) | (std::uint32_t{in[6]} << 16) |
           (std::uint32_t{in[7]} << 8) | std::uint32_t{in[8]};
  return true;
}

void ConfiguratorCommands::Reboot() {
  Command command = Describe(kReboot);
  // The device restarts at once and never answers; a try succeeds when its send does.
  command.expect_reply = false;
  static_cast<void>(link_.Run(command));
}

bool ConfiguratorCommands::ReadEeprom(std::uint8_t address, std::uint8_t& value) {
  Command command = Describe(kReadEeprom);
  command.args = {address};
  command.on_reply = [&value](const Report& in) { value = in[3]; };
  command.check = EchoAndArgs(1);
  return link_.Run(command);
}

bool ConfiguratorCommands::WriteEeprom(std::uint8_t address, std::uint8_t value) {
  Command command = Describe(kWriteEeprom);
  command.args = {address, value};
  command.settle = kEepromWriteSettle;
  command.check = EchoAndArgs(2);
  return link_.Run(command);
}

bool ConfiguratorCommands::ReadLedT() {
  Command command = Describe(kReadLedT);
  command.on_reply = [this](const Report& in) {
    for (std::size_t i = 0; i < TempLedLevels.size(); ++i) TempLedLevels[i] = in[kData + i];
  };
  command.check = EchoOnly;
  return link_.Run(command);
}

bool ConfiguratorCommands::WriteLedT() {
  Command command = Describe(kWriteLedT);
  command.args.assign(TempLedLevels.begin(), TempLedLevels.end());
  command.check = EchoAndArgs(kTempLedCount);
  return link_.Run(command);
}

bool ConfiguratorCommands::ReadRgb(int group) {
  if (group < 1 || group > kRgbGroupCount) return false;
  const std::size_t first = static_cast<std::size_t>(kRgbLedsPerGroup * (group - 1));
  Command command = Describe(kReadRgb[static_cast<std::size_t>(group - 1)]);
  command.on_reply = [this, first](const Report& in) {
    for (std::size_t i = 0; i < kRgbLedsPerGroup; ++i) RgbLevels[first + i] = in[kData + i];
  };
  command.check = EchoOnly;
  return link_.Run(command);
}

bool ConfiguratorCommands::WriteRgb(int group) {
  if (group < 1 || group > kRgbGroupCount) return false;
  const auto first = RgbLevels.begin() + kRgbLedsPerGroup * (group - 1);
  Command command = Describe(kWriteRgb[static_cast<std::size_t>(group - 1)]);
  command.args.assign(first, first + kRgbLedsPerGroup);
  command.check = EchoAndArgs(kRgbLedsPerGroup);
  return link_.Run(command);
}

bool ConfiguratorCommands::ReadDigit(int position) {
  if (position < 1 || position > kDigitPositionCount) return false;
  auto& row = DigitColumns[static_cast<std::size_t>(position - 1)];
  Command command = Describe(kReadDigit[static_cast<std::size_t>(position - 1)]);
  command.on_reply = [&row](const Report& in) {
    for (std::size_t i = 0; i < row.size(); ++i) row[i] = in[kData + i];
  };
  command.check = EchoOnly;
  return link_.Run(command);
}

bool ConfiguratorCommands::WriteDigit(int position) {
  if (position < 1 || position > kDigitPositionCount) return false;
  const auto& row = DigitColumns[static_cast<std::size_t>(position - 1)];
  Command command = Describe(kWriteDigit[static_cast<std::size_t>(position - 1)]);
  command.args.assign(row.begin(), row.end());
  command.check = EchoAndArgs(kDigitColumnCount);
  return link_.Run(command);
}

}  // namespace kv318
