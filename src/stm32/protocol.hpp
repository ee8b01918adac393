#pragma once

#include <array>
#include <cstdint>
#include <string_view>

// The power-stage protocol's constants and command table.
namespace dcf::morlan::stm32 {

inline constexpr std::array<std::uint8_t, 2> SPI_HEADER = {0x22, 0x2C};
inline constexpr std::uint8_t SPI_WRITE = 0x00;
inline constexpr std::uint8_t SPI_READ = 0x80;
inline constexpr int SPI_SEND_MAX_RETRIES = 3;
inline constexpr double STM_RESPONSE_DELAY = 0.05;
inline constexpr double STM_REATTEMPT_DELAY = 0.05;
inline constexpr double STM_SLEEP_BEFORE_DELETE_FLASH = 10;
inline constexpr double STM_BOOTLOADER_WAKEUP_DELAY = 0.5;
inline constexpr double STM_BOOT_DELAY = 10;
// s: the longest a board coming out of its reset takes until its firmware runs (ready).
inline constexpr double STM_READY_AFTER_RESET = 3;
// Start value of the link's CRC-16 (CRC-16/CCITT-FALSE).
inline constexpr std::uint16_t STM_CRC_START = 0xFFFF;

// One entry of the command table.
struct Command {
  std::string_view name;
  std::uint8_t rw_n;  // SPI_READ or SPI_WRITE plus n
  std::uint8_t destination;
  std::uint8_t command_id;
  std::uint8_t length;  // reply length in bytes
};

// The command table, by operation type ("read", "write") and command name, in table order.
struct Commands {
  std::array<Command, 8> read;
  std::array<Command, 7> write;
};
inline constexpr Commands commands = {{{{"voltage", 0x82, 0, 0, 10},
                                        {"current", 0x82, 0, 1, 10},
                                        {"state", 0x82, 0, 2, 9},
                                        {"date", 0x83, 0, 3, 11},
                                        {"time", 0x83, 0, 4, 11},
                                        {"limit", 0x83, 0, 5, 9},
                                        {"alarms", 0x82, 0, 6, 16},
                                        {"firmware_version", 0x82, 0, 7, 10}}},
                                      {{{"voltage", 0x04, 0, 0, 10},
                                        {"current", 0x04, 0, 1, 10},
                                        {"state", 0x03, 0, 2, 9},
                                        {"date", 0x05, 0, 3, 11},
                                        {"time", 0x05, 0, 4, 11},
                                        {"limit", 0x05, 0, 5, 11},
                                        {"led", 0x05, 0, 6, 11}}}};

}  // namespace dcf::morlan::stm32
