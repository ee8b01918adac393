#include "src/evse/whitebeet/updater/firmware_updater.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "error_reporting/handler.hpp"
#include "log/log_handler.hpp"
#include "platform/clock.hpp"
#include "platform/stop_request.hpp"
#include "src/evse/exceptions/exceptions.hpp"
#include "src/evse/whitebeet/constants.hpp"
#include "src/utils/constants.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/retry.hpp"

namespace dcf::evse::whitebeet {
namespace {

using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// The pause between attempts ends the retries at a stop signal.
const toolbox::RetryPolicy VERSION_QUERY_RETRY{
    toolbox::stop_after_attempt(3), 0.5, [](double seconds) {
      if (platform::stop_request::sleep(seconds)) {
        throw StopEvent("Stop during the firmware version check");
      }
    }};
constexpr double VERSION_QUERY_TIMEOUT_S = 15.0;
constexpr double READY_TIMEOUT_S = 10.0;
constexpr std::size_t SEQ_BYTES = 4;

dcf::OSError file_error(int err, const std::string& path, std::string_view what) {
  return dcf::OSError(err, fmt::format("Firmware file {} {}: {}", path, what, std::strerror(err)));
}

// The firmware file, opened for reading after checking that it is a regular file with content;
// its size in bytes.
File open_firmware_file(const std::string& path, std::size_t& size) {
  // Non-blocking, so that a FIFO in its place cannot hold the start-up.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    throw file_error(errno, path, "cannot be opened");
  }
  File file(::fdopen(fd, "rb"), &std::fclose);
  if (!file) {
    const int err = errno;
    ::close(fd);
    throw file_error(err, path, "cannot be opened");
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    throw file_error(errno, path, "cannot be examined");
  }
  if (!S_ISREG(info.st_mode)) {
    throw dcf::OSError(0, fmt::format("Firmware file {} is not a regular file", path));
  }
  if (info.st_size == 0) {
    throw dcf::OSError(0, fmt::format("Firmware file {} is empty", path));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  size = static_cast<std::size_t>(info.st_size);
  return file;
}

}  // namespace

FirmwareUpdater::FirmwareUpdater(Whitebeet& whitebeet, const toolbox::Event& stop_event,
                                 Settings settings)
    : _wb(whitebeet),
      _stop_event(stop_event),
      _logger(log::LogHandler::instance().get_logger("FirmwareUpdater")),
      _settings(std::move(settings)) {}

std::string FirmwareUpdater::firmware_file_path(const std::string& folder) {
  std::string path = folder;
  if (!path.empty() && path.back() != '/') {
    path += '/';
  }
  return path + "WHITEBEET_ISO15118_EVSE_" + std::string(FW_VERSION) + ".fwu";
}

bool FirmwareUpdater::update_required() {
  std::string version;
  const bool required = toolbox::retry(_logger, "update_required", VERSION_QUERY_RETRY, [&] {
    version = _wb.systemGetVersion({.timeout = VERSION_QUERY_TIMEOUT_S});
    return version != FW_VERSION;
  });
  if (_awaiting_check) {
    _awaiting_check = false;
    if (required) {
      ++_failed_updates;
      record_failure(fmt::format("the module reports version {} after the update, expected {}",
                                 version, FW_VERSION));
    }
  }
  return required;
}

void FirmwareUpdater::firmware_update() {
  if (_failed_updates >= MAX_FAILED_UPDATES) {
    const std::string text =
        fmt::format("Module firmware update given up after {} failed attempts", _failed_updates);
    _logger.error(text);
    throw dcf::RuntimeError(text);
  }
  _logger.info("Starting firmware update");
  _upload_completed = false;
  try {
    _wb.flags.fw_updating(true);
    _status.in_progress.store(true);
    const std::string folder = _settings.firmware_dir
                                   ? *_settings.firmware_dir
                                   : utils::get_constant("wb_firmware_path").get<std::string>();
    _firmware_update(firmware_file_path(folder));
  } catch (const std::exception& e) {
    _logger.exception(std::string("Firmware update failed: ") + e.what());
    // A stop is the process ending, not a failed update.
    if (dynamic_cast<const StopEvent*>(&e) == nullptr) {
      ++_failed_updates;
      record_failure(e.what());
    }
    try {
      finish();
    } catch (const std::exception& finish_error) {
      _logger.error(std::string("Could not clear the firmware update flag: ") +
                    finish_error.what());
    }
    throw;
  }
  finish();
  _awaiting_check = _upload_completed;
}

void FirmwareUpdater::finish() {
  _status.in_progress.store(false);
  _wb.flags.fw_updating(false);
}

void FirmwareUpdater::record_failure(const std::string& error) {
  const std::string message = "Communication module firmware update failed: " + error;
  try {
    error_reporting::ErrorHandler().add_error(error_reporting::ErrorCode::SLAC, message);
  } catch (const std::exception& record_error) {
    _logger.error(std::string("Could not record the fault: ") + record_error.what());
  }
}

void FirmwareUpdater::_firmware_update(const std::string& firmware_file) {
  _logger.critical("Updating Whitebeet. Firmware file: " + firmware_file);
  std::size_t file_size = 0;
  const File file = open_firmware_file(firmware_file, file_size);
  std::uint32_t current_seq_id = 0;

  _wb.set_date();
  _wb.fw_set_mode(2);
  _wb.framing.clear_all_data_frames();
  platform::Clock& clock = platform::clock();
  const double start = clock.monotonic();
  const std::size_t n_frames = (file_size + frame_payload_size - 1) / frame_payload_size;

  // The sequence number, then the chunk read straight behind it.
  std::array<std::uint8_t, SEQ_BYTES + frame_payload_size> packet{};
  while (true) {
    if (_stop_event.is_set()) {
      _logger.warning("Firmware update stopped before the module reported ready");
      return;
    }
    const std::size_t chunk =
        std::fread(packet.data() + SEQ_BYTES, 1, frame_payload_size, file.get());
    if (chunk < frame_payload_size && std::ferror(file.get())) {
      throw file_error(errno, firmware_file, "cannot be read");
    }
    if (chunk == 0) {
      try {
        static constexpr int READY[] = {Whitebeet::fw_id_ready};
        _wb.v2gEvseReceiveRequestSilent(Whitebeet::fw_mod_id, READY,
                                        {.timeout = READY_TIMEOUT_S, .noisy_timeout = true});
      } catch (const dcf::TimeoutError& e) {
        _logger.error(std::string("Firmware update did not send ready notification. ") + e.what());
        throw;
      }
      _logger.critical(fmt::format("Firmware update completed in {:.3f} sec. {} bytes sent",
                                   clock.monotonic() - start, file_size));
      _upload_completed = true;
      _status.completed.store(true);
      return;
    }
    if (_logger.is_enabled_for(log::INFO)) {
      _logger.info(fmt::format("Sending packet {}/{}", current_seq_id + 1, n_frames));
    }
    packet[0] = static_cast<std::uint8_t>(current_seq_id >> 24);
    packet[1] = static_cast<std::uint8_t>(current_seq_id >> 16);
    packet[2] = static_cast<std::uint8_t>(current_seq_id >> 8);
    packet[3] = static_cast<std::uint8_t>(current_seq_id);
    _wb.fw_send_data(ByteView(packet).first(SEQ_BYTES + chunk));
    ++current_seq_id;
    _status.progress.store(static_cast<int>(current_seq_id * 100ULL / n_frames));
  }
}

}  // namespace dcf::evse::whitebeet
