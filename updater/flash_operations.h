#pragma once

#include <cstdint>

// The log texts and waits of the flash operations (updater/flasher.h), shared with the tests and
// tools that watch for them. The commands' own failure lines come with the command set.
#include "updater/bootloader_commands.h"

namespace kv318::updater {

// Log texts of the operations. The erase lines begin with the Latin capital C (0x43).
inline constexpr const char* kEraseStart = "Cтирание...";
inline constexpr const char* kEraseOk = "Cтирание - OK";
inline constexpr const char* kEraseErr = "Cтирание - ERR";
inline constexpr const char* kBlankCheckStart = "Проверка стирания...";
inline constexpr const char* kBlankCheckOk = "Проверка стирания - OK";
inline constexpr const char* kBlankCheckErr = "Проверка стирания - ERR";
inline constexpr const char* kBlankCheckPageFailed = "Ошибка проверки стирания страницы ";
inline constexpr const char* kWriteStart = "Программирование...";
inline constexpr const char* kWriteOk = "Программирование - OK";
inline constexpr const char* kWriteErr = "Программирование - ERR";
inline constexpr const char* kWriteInitFailed = "Ошибка инициализации программирования";
inline constexpr const char* kVerifyStart = "Проверка программирования...";
inline constexpr const char* kVerifyOk = "Проверка программирования - OK";
inline constexpr const char* kVerifyErr = "Проверка программирования - ERR";
inline constexpr const char* kVerifyInitFailed = "Ошибка инициализации проверки программирования";
inline constexpr const char* kNoImage = "Файл прошивки не загружен";
inline constexpr const char* kRunAppAttempt = "Попытка запуска приложения...";
inline constexpr const char* kRebootAttempt = "Попытка перезагрузки...";
inline constexpr const char* kUpdateStart = "**** ОБНОВЛЕНИЕ ****";
inline constexpr const char* kUpdateOk = "*** ОБНОВЛЕНИЕ - OK ***";

// Waits of the operations, in milliseconds.
inline constexpr std::uint32_t kVerifyPageWaitMs = 1;
inline constexpr std::uint32_t kAfterStartWaitMs = 1000;
inline constexpr std::uint32_t kBeforeExitWaitMs = 2000;

}  // namespace kv318::updater
