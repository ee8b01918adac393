#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "log/logger.hpp"
#include "platform/spi/spi_device.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/shared_arena.hpp"

// Writes the power stage's firmware image through the microcontroller's bootloader: one frame per
// Intel HEX record, each echoed back, then every frame again as a validation frame.
namespace dcf::stm32 {

// A stop was requested; leaves program_firmware. Not a RuntimeError, so the guarded phases let
// it through. Carries no message.
class StopProgrammingException : public dcf::Error {
 public:
  StopProgrammingException() : dcf::Error("") {}
};

// program_firmware gave up: the board still reports another version after its last attempt, or
// a test image was about to be written into a real board.
class FirmwareProgrammingError : public dcf::Error {
 public:
  using dcf::Error::Error;
};

using DataFrame = std::vector<std::uint8_t>;

class Stm32Programmer {
 public:
  static constexpr double UPDATE_DATA_FRAME_DELAY = 0.003;
  static constexpr int MAX_FRAME_ATTEMPTS = 5;
  // Attempts of one program_firmware call before it gives up.
  static constexpr int MAX_PROGRAMMING_ATTEMPTS = 3;

  struct Options {
    dcf::log::Logger& logger;
    toolbox::IpcMutex& bus_lock;
    platform::SpiDevice& stm_spi;
    std::string stm_hex_version;
    std::string_view stm_hex;  // kept as given: the embedded image lives as long as the program
    std::function<std::optional<std::string>()> get_version_func;
    std::function<void()> reset_stm_func;
    double sleep_delete_flash;
    double bootloader_wakeup_delay;
    double boot_delay;
  };

  explicit Stm32Programmer(Options options);

  void stop();
  // Programs the board until it reports the expected version. Throws StopProgrammingException on
  // a stop, FirmwareProgrammingError after MAX_PROGRAMMING_ATTEMPTS attempts.
  void program_firmware();

  bool _firmware_update_required();
  // The version that the last check read, if any.
  const std::optional<std::string>& last_version() const { return _last_version; }
  // dcf::ValueError for a character that is not a hexadecimal digit.
  std::vector<DataFrame> _build_data_frame_list() const;
  DataFrame _send_update_data_frame(const DataFrame& data_frame);
  void _send_data_frame(const DataFrame& data_frame);
  void _validate(const std::vector<DataFrame>& data_frame_list);

 private:
  bool real_device() const;

  dcf::log::Logger& _logger;
  toolbox::IpcMutex& _bus_lock;
  platform::SpiDevice& _stm_spi;
  std::string _stm_hex_version;
  std::string_view _stm_hex;
  std::function<std::optional<std::string>()> _get_version_func;
  std::function<void()> _reset_stm_func;
  double _sleep_delete_flash;
  double _bootloader_wakeup_delay;
  double _boot_delay;
  toolbox::IpcEvent& _stop_event;
  std::optional<std::string> _last_version;  // of the last version check
};

// The data frames of an Intel HEX text, one per record (records split at whitespace): the first
// character's code, then one value per pair of hexadecimal digits (an odd last digit alone).
// dcf::ValueError for a character that is not a hexadecimal digit.
std::vector<DataFrame> build_data_frame_list(std::string_view hex);

// The frame's values as the log lines write them: "[58, 0, 0, 0, 1, 255]".
std::string frame_text(const DataFrame& frame);
// Whether the image's first data record carries the test-image mark.
bool is_test_image(const std::vector<DataFrame>& frames);

}  // namespace dcf::stm32
