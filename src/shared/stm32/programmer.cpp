#include "stm32/programmer.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cctype>
#include <mutex>

#include "platform/clock.hpp"
#include "platform/spi/spidev.hpp"
#include "stm32/test_image.hpp"
#include "toolbox/hex_digit.hpp"

namespace dcf::stm32 {
namespace {

std::atomic<int> programmers_made{0};

bool is_space(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

std::string frame_text(const DataFrame& frame) {
  std::string text = "[";
  for (std::size_t i = 0; i < frame.size(); ++i) {
    if (i > 0) {
      text += ", ";
    }
    text += std::to_string(frame[i]);
  }
  return text + "]";
}

bool is_test_image(const std::vector<DataFrame>& frames) {
  // The first data record: ':' count addr_hi addr_lo type(0) data...
  std::uint32_t upper = 0;
  for (const DataFrame& f : frames) {
    if (f.size() < 6) {
      continue;
    }
    if (f[4] == 4 && f.size() >= 8) {
      upper = static_cast<std::uint32_t>(f[5] << 8 | f[6]);
    } else if (f[4] == 0) {
      const std::uint32_t address = upper << 16 | static_cast<std::uint32_t>(f[2] << 8 | f[3]);
      return address == TEST_IMAGE_ADDRESS &&
             test_image_version(std::span<const std::uint8_t>(f).subspan(5, f.size() - 6));
    }
  }
  return false;
}

Stm32Programmer::Stm32Programmer(Options options)
    : _logger(options.logger),
      _bus_lock(options.bus_lock),
      _stm_spi(options.stm_spi),
      _stm_hex_version(std::move(options.stm_hex_version)),
      _stm_hex(options.stm_hex),
      _get_version_func(std::move(options.get_version_func)),
      _reset_stm_func(std::move(options.reset_stm_func)),
      _sleep_delete_flash(options.sleep_delete_flash),
      _bootloader_wakeup_delay(options.bootloader_wakeup_delay),
      _boot_delay(options.boot_delay),
      _stop_event(toolbox::SharedArena::instance().event(
          "Stm32Programmer._stop_event." + std::to_string(programmers_made.fetch_add(1)))) {}

void Stm32Programmer::stop() {
  _stop_event.set();
}

std::vector<DataFrame> Stm32Programmer::_build_data_frame_list() const {
  return build_data_frame_list(_stm_hex);
}

std::vector<DataFrame> build_data_frame_list(std::string_view text) {
  std::vector<DataFrame> frames;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) {
      ++i;
    }
    if (i == text.size()) {
      break;
    }
    std::size_t end = i;
    while (end < text.size() && !is_space(text[end])) {
      ++end;
    }
    const std::string_view record = text.substr(i, end - i);
    DataFrame frame;
    frame.reserve(1 + record.size() / 2 + 1);
    frame.push_back(static_cast<std::uint8_t>(record[0]));
    for (std::size_t k = 1; k < record.size(); k += 2) {
      const int high = toolbox::hex_digit_value(record[k]);
      const int low = k + 1 < record.size() ? toolbox::hex_digit_value(record[k + 1]) : 0;
      if (high < 0 || low < 0) {
        throw dcf::ValueError("invalid hexadecimal digit in record " + std::string(record));
      }
      frame.push_back(static_cast<std::uint8_t>(k + 1 < record.size() ? high << 4 | low : high));
    }
    frames.push_back(std::move(frame));
    i = end;
  }
  return frames;
}

DataFrame Stm32Programmer::_send_update_data_frame(const DataFrame& data_frame) {
  auto& clock = platform::clock();
  {
    std::lock_guard bus(_bus_lock);
    _stm_spi.write(data_frame);
  }
  clock.sleep(UPDATE_DATA_FRAME_DELAY);
  DataFrame reply(data_frame.size());
  {
    std::lock_guard bus(_bus_lock);
    _stm_spi.read(std::span<std::uint8_t>(reply));
  }
  clock.sleep(UPDATE_DATA_FRAME_DELAY);
  return reply;
}

void Stm32Programmer::_send_data_frame(const DataFrame& data_frame) {
  for (int attempt = 1; attempt <= MAX_FRAME_ATTEMPTS; ++attempt) {
    const DataFrame reply = _send_update_data_frame(data_frame);
    if (reply == data_frame) {
      return;
    }
    _logger.warning("Error sending data. Sent " + frame_text(data_frame) +
                    ", received: " + frame_text(reply));
  }
  throw dcf::RuntimeError(
      fmt::format("Error sending data frame. Max attempts({}) exceeded", MAX_FRAME_ATTEMPTS));
}

void Stm32Programmer::_validate(const std::vector<DataFrame>& data_frame_list) {
  const std::size_t total = data_frame_list.size();
  for (std::size_t i = 0; i < total; ++i) {
    if (_stop_event.is_set()) {
      throw StopProgrammingException();
    }
    DataFrame validation = data_frame_list[i];
    if (!validation.empty()) {
      validation[0] = ';';
    }
    if (_logger.is_enabled_for(dcf::log::DEBUG)) {
      _logger.debug(
          fmt::format("Validating frame({}/{}): {}", i + 1, total, frame_text(validation)));
    }
    try {
      _send_data_frame(validation);
    } catch (const dcf::RuntimeError&) {
      _logger.error("Frame validation error");
      throw;
    }
  }
}

bool Stm32Programmer::_firmware_update_required() {
  try {
    _last_version = _get_version_func();
  } catch (const std::exception& e) {
    _last_version.reset();
    _logger.error(std::string("Could not get STM32 firmware version. ") + e.what());
    return true;
  }
  if (_last_version == _stm_hex_version) {
    _logger.info("STM is updated already to version " + _stm_hex_version);
    return false;
  }
  _logger.warning("STM version " + _last_version.value_or("None") +
                  " does not match expected version " + _stm_hex_version +
                  " and needs to be programmed");
  return true;
}

bool Stm32Programmer::real_device() const {
  return dynamic_cast<const platform::Spidev*>(&_stm_spi) != nullptr;
}

void Stm32Programmer::program_firmware() {
  auto& clock = platform::clock();
  const std::vector<DataFrame> frames = _build_data_frame_list();
  int attempt = 0;
  while (_firmware_update_required()) {
    if (attempt == MAX_PROGRAMMING_ATTEMPTS) {
      const std::string text =
          fmt::format("Giving up programming STM32 after {} attempts. Last version read: {}",
                      attempt, _last_version.value_or("None"));
      _logger.error(text);
      throw FirmwareProgrammingError(text);
    }
    if (attempt == 0 && real_device() && is_test_image(frames)) {
      const std::string text =
          "Refusing to write a test firmware image into the power stage: it would be left "
          "without its firmware";
      _logger.error(text);
      throw FirmwareProgrammingError(text);
    }
    ++attempt;
    _logger.info(fmt::format("Programming STM32. Attempt {} ...", attempt));
    _logger.debug("Resetting STM32 ...");
    _reset_stm_func();
    clock.sleep(_bootloader_wakeup_delay);
    _logger.debug("1st phase - Programming");
    const std::size_t n = frames.empty() ? 0 : frames.size() - 1;
    try {
      for (std::size_t i = 0; i < n; ++i) {
        if (_stop_event.is_set()) {
          throw StopProgrammingException();
        }
        if (_logger.is_enabled_for(dcf::log::DEBUG)) {
          _logger.debug(
              fmt::format("Sending frame({}/{}), data: {}", i + 1, n, frame_text(frames[i])));
        }
        _send_data_frame(frames[i]);
        if (i == 0) {
          _logger.debug(fmt::format("Waiting {} seconds to delete flash.", _sleep_delete_flash));
          clock.sleep(_sleep_delete_flash);
        }
      }
    } catch (const dcf::RuntimeError& e) {
      _logger.error(std::string("Programming error. ") + e.what());
      continue;
    }
    _logger.debug("2nd phase - Validating");
    try {
      _validate(frames);
    } catch (const dcf::RuntimeError& e) {
      _logger.error(std::string("Validation error. ") + e.what());
      continue;
    }
    _logger.info(
        fmt::format("Validation completed. Waiting {} seconds and continuing ...", _boot_delay));
    clock.sleep(_boot_delay);
  }
}

}  // namespace dcf::stm32
