#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "link/device_link.h"
#include "link/identity.h"

namespace kv318::updater {

// The bootloader's thirteen operations on twelve command codes. Each is one transaction of the
// link (three tries unless the table says otherwise), described by one row of the table in
// bootloader_commands.cpp: code, settle wait, reply check, retry wait, tries, failure line.
// Failures are a failed result (the link's reason) plus at most that one line; nothing throws.
//
// Pages are 0..223 and travel as one byte. The device holds a 256-byte page buffer between
// commands: FillBuffer puts 4 bytes into it, ConvertBuffer turns a .cbin page into
// flash content, WritePage programs a page from it and CheckWritePage compares a page with it.
class BootloaderCommands {
 public:
  // How many bytes one FillBuffer carries.
  static constexpr std::size_t kFillSize = 4;

  explicit BootloaderCommands(DeviceLink& link);

  // Identify (0x1D), accepted on the echo alone; the reply is taken apart by DecodeIdentity
  // (link/identity.h). The group code is written only on success.
  [[nodiscard]] bool ReadGroupCode(std::uint8_t& code);
  // Identify again, for the version. Written only on success.
  [[nodiscard]] bool ReadFirmwareVersion(std::int32_t& version);
  TransactionResult ErasePage(std::uint8_t page);
  // Requires first <= last (a reversed range fails as a bad reply without a request): the device
  // needs 10 ms per page beyond the first before it answers.
  TransactionResult EraseRange(std::uint8_t first, std::uint8_t last);
  TransactionResult CheckErasePage(std::uint8_t page);
  TransactionResult CheckEraseRange(std::uint8_t first, std::uint8_t last);
  // Puts the four bytes, in order, at `offset` of the device's page buffer.
  TransactionResult FillBuffer(std::uint8_t offset, std::span<const std::uint8_t, kFillSize> bytes);
  // One try only, with a plain 10 ms sleep: the conversion must not be asked for twice.
  TransactionResult ConvertBuffer();
  TransactionResult InitProgramming(std::uint8_t argument);
  TransactionResult WritePage(std::uint8_t page);
  TransactionResult CheckWritePage(std::uint8_t page);
  // The bootloader may leave before it answers, so the caller learns nothing of the outcome.
  void RunApplication();
  void Reboot();

  DeviceLink& link() { return link_; }

 private:
  // Runs operation `op` (a row of the table) with `args`. An update runs some 29,000 of them:
  // each operation's command is described once, and a call only puts its arguments (and its page
  // into the failure line) into it, without allocating. A call made while the link is inside
  // another transaction (it will be refused) gets a command of its own instead, since the running
  // transaction may be using the described one.
  TransactionResult RunOp(std::size_t op, std::span<const std::uint8_t> args);

  DeviceLink& link_;
  std::vector<Command> described_;
};

// Command codes of the bootloader.
namespace code {
inline constexpr std::uint8_t kIdentify = kIdentifyCode;
inline constexpr std::uint8_t kErasePage = 0xF0;
inline constexpr std::uint8_t kEraseRange = 0xF1;
inline constexpr std::uint8_t kCheckErasePage = 0xF2;
inline constexpr std::uint8_t kCheckEraseRange = 0xF3;
inline constexpr std::uint8_t kFillBuffer = 0xB0;
inline constexpr std::uint8_t kConvertBuffer = 0xBD;
inline constexpr std::uint8_t kInitProgramming = 0xC0;
inline constexpr std::uint8_t kWritePage = 0xF4;
inline constexpr std::uint8_t kCheckWritePage = 0xF5;
inline constexpr std::uint8_t kRunApplication = 0xA0;
inline constexpr std::uint8_t kReboot = 0xAA;
}  // namespace code

// Failure lines of the bootloader commands; the three page lines are followed by the page number.
inline constexpr const char* kGroupCodeReadFailed = "Ошибка чтения группового кода";
inline constexpr const char* kVersionReadFailed = "Ошибка чтения номера версии прошивки";
inline constexpr const char* kErasePageFailed = "Ошибка стирания страницы ";
inline constexpr const char* kFillBufferFailed = "Ошибка заполнения буфера";
inline constexpr const char* kConvertFailed = "Ошибка преобразования";
inline constexpr const char* kWritePageFailed = "Ошибка записи страницы ";
inline constexpr const char* kCheckWritePageFailed = "Ошибка проверки записи страницы ";

}  // namespace kv318::updater
