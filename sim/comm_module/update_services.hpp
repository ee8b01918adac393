#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/comm_module/module_services.hpp"

// The module's firmware update and parameter block (PIB) services. Both keep their state across
// resets of the module, for as long as the model lives.
namespace dcf::sim {

// Module id 0x11. Mode 2 (sub id 0x41) enters update mode and reports the buffer size; data
// packets (sub id 0x04: 4-byte sequence number, then image bytes) are acknowledged only in
// sequence from 0, and only in update mode (UNEXPECTED_MESSAGE, 5, otherwise; an out-of-order
// packet also brings the missing-packet notification 0x83 with the number expected). The image
// is in the format of firmware_image.hpp: once the bytes its header announces are in and its
// CRC matches, the ready notification (0x80) follows and the new version is installed at the
// next reset; a bad image, one longer than announced, or one whose packets stop for the idle
// time brings the error notification (0x82), leaves update mode and keeps the old firmware.
// A reset leaves update mode. Sub id 0x40 answers the firmware status (0 normal, 1 updating,
// 2 ready for reset, 3 failed) and the share of the announced image received.
//
// Commands ("service 0x11 ..."):
//   state                     "mode normal|update received <n> pending <version|->"
//   image                     "<bytes> <crc32 hex>" of the last installed image, or "none"
//   ready after_ack|before_ack|never  whether the ready notification follows or precedes the
//                             last packet's acknowledgement (default after_ack), or never comes
//   idle_ms <ms>              the idle time that ends an incomplete upload (default 5000)
class FirmwareService final : public ModuleService {
 public:
  static constexpr std::uint32_t BUFFER_SIZE = 4096;
  // Larger announced images are refused.
  static constexpr std::size_t MAX_IMAGE_SIZE = 32 * 1024 * 1024;

  // `install_version` sets the version the system service reports.
  explicit FirmwareService(std::function<void(const std::string&)> install_version)
      : _install_version(std::move(install_version)) {}

  Answer request(const HostFrame& frame, CommModuleModel& module) override;
  void reset(CommModuleModel& module) override;
  std::string command(const std::vector<std::string>& args) override;

  bool updating() const { return _updating; }
  const std::vector<std::uint8_t>& installed_image() const { return _installed_image; }

 private:
  Answer data_packet(const HostFrame& frame, CommModuleModel& module);
  void fail(CommModuleModel& module);
  void arm_idle_timer(CommModuleModel& module);

  std::function<void(const std::string&)> _install_version;
  bool _updating = false;
  int _status = 0;
  std::uint32_t _next_seq = 0;
  std::vector<std::uint8_t> _received;
  std::optional<std::string> _pending_version;
  std::vector<std::uint8_t> _pending_image;
  std::vector<std::uint8_t> _installed_image;
  enum class Ready { after_ack, before_ack, never };
  Ready _ready = Ready::after_ack;
  std::chrono::milliseconds _idle_time{5000};
  std::uint64_t _packets = 0;  // every packet taken, for the idle timer
  bool _idle_timer_armed = false;
};

// Module id 0x2A: an 8 KiB parameter block, read (sub id 0x42: address, length) and written
// (sub id 0x41: address, length, data; 1 to 596 bytes) by address; MALFORMED_DATA (4) for a
// request that does not fit its layout or the block. Starts all zero, or with what load() put
// there (the block the module was delivered with); what is written stays, across resets, for as
// long as the model lives.
//
// Commands ("service 0x2a ..."):
//   read <address> <length>   the bytes in hex
//   write <address> <hex>     sets bytes as a write request would
class PibService final : public ModuleService {
 public:
  static constexpr std::size_t SIZE = 8192;
  static constexpr std::size_t MAX_WRITE = 596;

  Answer request(const HostFrame& frame, CommModuleModel& module) override;
  std::string command(const std::vector<std::string>& args) override;

  const std::array<std::uint8_t, SIZE>& block() const { return _block; }
  // The block from address 0 on; bytes past its end are ignored, missing ones stay.
  void load(std::span<const std::uint8_t> bytes);

 private:
  std::array<std::uint8_t, SIZE> _block{};
};

class SystemService;
class ServiceDispatcher;
// Adds both services to the dispatcher; an installed image's version goes to `system`.
void add_update_services(ServiceDispatcher& dispatcher, SystemService& system);

}  // namespace dcf::sim
