#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>

#include "log/logger.hpp"
#include "src/evse/whitebeet/whitebeet.hpp"
#include "toolbox/event.hpp"

namespace dcf::evse::whitebeet {

// The progress of a module firmware update, read by the LED thread while the update writes it.
// Each entry is read and written whole; a reader may see a mix of values from just before and
// just after a packet.
struct FirmwareUpdateStatus {
  // True once the module reported ready after the whole file was sent.
  std::atomic<bool> completed{false};
  // True from the start of firmware_update() to its end, whatever the outcome.
  std::atomic<bool> in_progress{false};
  // Percentage of the data packets acknowledged so far.
  std::atomic<int> progress{0};
};

// Brings the communication module's firmware to FW_VERSION at the start of a charging process:
// asks for the version and uploads the firmware file when it differs, one acknowledged packet at
// a time. One object per charging process, kept for its whole life (the LED controller holds
// it): after MAX_FAILED_UPDATES failed updates it refuses to flash the module again.
class FirmwareUpdater {
 public:
  static constexpr std::size_t frame_payload_size = 1484;
  static constexpr int MAX_FAILED_UPDATES = 3;

  struct Settings {
    // The folder of the firmware files; by default the constant "wb_firmware_path".
    std::optional<std::string> firmware_dir;
  };

  FirmwareUpdater(Whitebeet& whitebeet, const toolbox::Event& stop_event, Settings settings = {});
  FirmwareUpdater(const FirmwareUpdater&) = delete;
  FirmwareUpdater& operator=(const FirmwareUpdater&) = delete;

  // The record the update writes; safe to read from any thread at any time.
  const FirmwareUpdateStatus& status() const { return _status; }

  // True when the module's firmware version differs from FW_VERSION. Up to 3 queries, 0.5 s
  // apart; the last one's error is raised. Called after a completed update, a differing version
  // counts as a failed update and is recorded as a fault.
  bool update_required();
  // Uploads the firmware file and waits for the module's ready notification. A failure is
  // logged, recorded as a fault and raised again; a stop ends the upload quietly with
  // `completed` false. After MAX_FAILED_UPDATES failures: dcf::RuntimeError at once, without
  // any module traffic.
  void firmware_update();
  // The upload itself. The file is checked (regular, readable, not empty) before the module
  // hears anything.
  void _firmware_update(const std::string& firmware_file);

  // "<folder>/WHITEBEET_ISO15118_EVSE_V02_01_01.fwu"
  static std::string firmware_file_path(const std::string& folder);

 private:
  void record_failure(const std::string& error);
  // in_progress false, then the flag fw_updating false.
  void finish();

  Whitebeet& _wb;
  const toolbox::Event& _stop_event;
  log::Logger& _logger;
  Settings _settings;
  FirmwareUpdateStatus _status;
  // Main thread only.
  int _failed_updates = 0;
  bool _upload_completed = false;  // by the ready notification, in this firmware_update()
  bool _awaiting_check = false;    // an update completed; the next version query judges it
};

}  // namespace dcf::evse::whitebeet
