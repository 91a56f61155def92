#include "configurator/command_set.h"

#include <cstddef>
#include <span>
#include <vector>

#include "link/identity.h"

namespace kv318::configurator {

namespace {

// What describes one operation of the application firmware on the wire. Every read code is its
// write code with the two hex digits swapped (0x06/0x60, 0x16/0x61, 0xE0/0x0E).
struct OperationSpec {
  std::uint8_t code;
  const char* failure_line;  // logged once when every try failed; none for the restart
  // Between the send and the receive. The application firmware answers at once to everything but
  // a memory write.
  Wait settle{};
};

// The non-volatile write is given time to finish before its echo is fetched. A plain sleep: the
// window must not run other handlers in the middle of a memory write.
constexpr Wait kEepromWriteSettle{5, WaitKind::kSleep};

// The identity reads share one request and take different fields of its reply.
constexpr OperationSpec kReadGroupCode{kIdentifyCode, "Ошибка чтения группового кода"};
constexpr OperationSpec kReadFirmwareVersion{kIdentifyCode, "Ошибка чтения номера версии прошивки"};
constexpr OperationSpec kReadUniqueNumber{kIdentifyCode,
                                          "Ошибка чтения уникального номера устройства"};
constexpr OperationSpec kReboot{0xAA, nullptr};
constexpr OperationSpec kReadEeprom{0xE0, "Ошибка чтения EEPROM"};
constexpr OperationSpec kWriteEeprom{0x0E, "Ошибка записи EEPROM", kEepromWriteSettle};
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

// Reply bytes from byte 2 on: the first data byte of every reply.
constexpr std::size_t kData = 2;

// Every reply echoes the code and each argument sent; without arguments the link's own check,
// the echo alone, is the whole check. No retry waits.
Command Describe(const OperationSpec& spec, std::vector<std::uint8_t> args = {}) {
  Command command;
  command.code = spec.code;
  command.settle = spec.settle;
  command.failure_line = spec.failure_line != nullptr ? spec.failure_line : "";
  if (!args.empty()) command.check = EchoAndArgs(static_cast<int>(args.size()));
  command.args = std::move(args);
  return command;
}

// Reads whose data come back in the place of their (absent) arguments: the data bytes of every
// reply received are copied into `into`, before the check.
bool ReadInto(DeviceLink& link, const OperationSpec& spec, std::span<std::uint8_t> into) {
  Command command = Describe(spec);
  command.on_reply = [into](const Report& in) {
    for (std::size_t i = 0; i < into.size(); ++i) into[i] = in[kData + i];
  };
  return link.Run(command).ok();
}

// Writes that send `from` as their arguments.
bool SendFrom(DeviceLink& link, const OperationSpec& spec, std::span<const std::uint8_t> from) {
  return link.Run(Describe(spec, std::vector<std::uint8_t>(from.begin(), from.end()))).ok();
}

}  // namespace

bool ConfiguratorCommands::ReadGroupCode(std::uint8_t& code) {
  if (!link_.Run(Describe(kReadGroupCode))) return false;
  code = DecodeIdentity(link_.ReportIn).group;
  return true;
}

bool ConfiguratorCommands::ReadFirmwareVersion(std::int32_t& version) {
  if (!link_.Run(Describe(kReadFirmwareVersion))) return false;
  version = DecodeIdentity(link_.ReportIn).version;
  return true;
}

bool ConfiguratorCommands::ReadUniqueNumber(std::uint32_t& number) {
  if (!link_.Run(Describe(kReadUniqueNumber))) return false;
  number = DecodeIdentity(link_.ReportIn).unique;
  return true;
}

void ConfiguratorCommands::Reboot() {
  Command command = Describe(kReboot);
  // The device restarts at once and never answers; a try succeeds when its send does.
  command.expect_reply = false;
  static_cast<void>(link_.Run(command));
}

bool ConfiguratorCommands::ReadEeprom(std::uint8_t address, std::uint8_t& value) {
  Command command = Describe(kReadEeprom, {address});
  command.on_reply = [&value](const Report& in) { value = in[3]; };
  return link_.Run(command).ok();
}

bool ConfiguratorCommands::WriteEeprom(std::uint8_t address, std::uint8_t value) {
  return link_.Run(Describe(kWriteEeprom, {address, value})).ok();
}

bool ConfiguratorCommands::ReadLedT() { return ReadInto(link_, kReadLedT, TempLedLevels); }

bool ConfiguratorCommands::WriteLedT() { return SendFrom(link_, kWriteLedT, TempLedLevels); }

bool ConfiguratorCommands::ReadRgb(int group) {
  if (group < 1 || group > kRgbGroupCount) return false;
  const auto index = static_cast<std::size_t>(group - 1);
  return ReadInto(link_, kReadRgb[index],
                  std::span(RgbLevels).subspan(kRgbLedsPerGroup * index, kRgbLedsPerGroup));
}

bool ConfiguratorCommands::WriteRgb(int group) {
  if (group < 1 || group > kRgbGroupCount) return false;
  const auto index = static_cast<std::size_t>(group - 1);
  return SendFrom(link_, kWriteRgb[index],
                  std::span(RgbLevels).subspan(kRgbLedsPerGroup * index, kRgbLedsPerGroup));
}

bool ConfiguratorCommands::ReadDigit(int position) {
  if (position < 1 || position > kDigitPositionCount) return false;
  const auto index = static_cast<std::size_t>(position - 1);
  return ReadInto(link_, kReadDigit[index], DigitColumns[index]);
}

bool ConfiguratorCommands::WriteDigit(int position) {
  if (position < 1 || position > kDigitPositionCount) return false;
  const auto index = static_cast<std::size_t>(position - 1);
  return SendFrom(link_, kWriteDigit[index], DigitColumns[index]);
}

}  // namespace kv318::configurator
