#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "log/logger.hpp"
#include "platform/gpio/gpio_line.hpp"
#include "src/evse/comm_module/comm_module.hpp"
#include "src/evse/framing/framinginterface.hpp"
#include "src/evse/whitebeet/codec.hpp"
#include "src/evse/whitebeet/enums.hpp"
#include "src/evse/whitebeet/message_ids.hpp"
#include "src/evse/whitebeet/payload_reader.hpp"
#include "src/evse/whitebeet/v2g_notifications.hpp"
#include "src/evse/whitebeet/v2g_records.hpp"
#include "src/evse/whitebeet/v2g_schedules.hpp"
#include "src/evse/whitebeet/whitebeet_flags.hpp"

namespace dcf::evse::whitebeet {

using framing::Frame;
using framing::IdFilter;

// How an exchange waits for its answer. An exchange needs its answer, so a quiet time-out raises
// as well.
using ExchangeOptions = comm_module::ExchangeOptions;

// The driver of one connector's communication module. Built in the supervisor before the
// charging process is forked: the constructor opens no device and starts no thread, it only
// reads the reset pin. Shared by the threads of the charging process; exchanges run side by
// side, each waiting for the frame with its own request id.
class Whitebeet : public MessageIds, public comm_module::CommModule {
 public:
  struct Seams {
    framing::FramingInterface::Seams framing;
    // By default the process's configuration store.
    framing::StaticConfigReader read_static_config;
  };

  // Reads the module's settings (reset line, link) for connector `conn_id`; none: the
  // station's.
  explicit Whitebeet(WhitebeetFlags& flags, std::optional<int> conn_id = std::nullopt);
  Whitebeet(WhitebeetFlags& flags, Seams seams);
  Whitebeet(const Whitebeet&) = delete;
  Whitebeet& operator=(const Whitebeet&) = delete;

  // Sets the stop event for good and shuts the framing link down. A second call does no harm.
  void stop() override;
  void interrupt() override;
  // Opens the framing link (the member `framing`) and starts its transport.
  void initialize_framing() override { framing.initialize_framing(); }

  // Re-sends of a request that the module answers busy, and the pause before each.
  static constexpr int BUSY_RESENDS = 10;
  static constexpr double BUSY_PAUSE = 0.05;  // s
  // The answer wait of the two exchanges made several times a second while a car charges (the
  // DC update and the pilot reading), s: a lost answer leaves time to send again well within
  // the car's 0.5 s budget for updates.
  static constexpr double RUNNING_ANSWER_WAIT = 0.15;

  // Sends the request and returns the module's answer, sending it again (with a new request id,
  // after BUSY_PAUSE, at most BUSY_RESENDS times) while the answer is the single status byte
  // BUSY; then comm_module::Warning "Module stayed busy ...". comm_module::Warning "Framing
  // protocol error: 0A" for the module's framing-error report; evse::StopEvent once the driver is
  // stopped (tested before every attempt); dcf::TimeoutError when no answer comes in time. No
  // payload and an empty one both travel with length 0; the log tells them apart (None, b'').
  Frame _sendReceive(std::uint8_t mod_id, std::uint8_t sub_id, std::optional<ByteView> payload,
                     const ExchangeOptions& options = {});
  // The same, and the answer must carry the status ACCEPTED: comm_module::Warning otherwise.
  Frame _sendReceiveAck(std::uint8_t mod_id, std::uint8_t sub_id, std::optional<ByteView> payload,
                        const ExchangeOptions& options = {});

  static Exponential _valueToExponential(const ExponentialInput& value) {
    return value_to_exponential(value);
  }

  // The driver's own reader, over a copy of `data`; one parse at a time. Decoders that may run
  // on several threads use a PayloadReader of their own.
  void payloadReaderInitialize(ByteView data, std::size_t length);
  std::uint64_t payloadReaderReadInt(std::size_t num) { return _reader.read_int(num); }
  PhysicalValue payloadReaderReadExponential() { return _reader.read_exponential(); }
  std::int64_t payloadReaderReadIntSigned(std::size_t num) { return _reader.read_int_signed(num); }
  Bytes payloadReaderReadBytes(std::size_t num) { return _reader.read_bytes(num); }
  void payloadReaderFinalize() const { _reader.finalize(); }

  // --- control pilot ---

  // dcf::ValueError "CP mode can be either 0 or 1" for another mode; nothing sent.
  void controlPilotSetMode(int mode);
  // 0, 1 or 255 (not set yet).
  int controlPilotGetMode();
  // Set flags.cp_started on success; "already" answers (5) only warn.
  void controlPilotStart();
  void controlPilotStop();
  // 0 to 100 percent, sent in tenths (finer parts dropped); dcf::ValueError otherwise.
  void controlPilotSetDutyCycle(Number duty_cycle_in) override;
  double controlPilotGetDutyCycle();
  int controlPilotGetResistorValue();
  // Nothing (after a warning, nothing sent) for a value other than 0 and 1; else the status.
  std::optional<int> controlPilotSetResistorValue(int value);
  int controlPilotGetState();
  // The newest waiting state-change notification's state, or nothing; never waits.
  std::optional<int> controlPilotStateChange();
  // The pilot voltage in volts; the answer is awaited RUNNING_ANSWER_WAIT.
  double controlPilotGetADValue() override;

  // --- SLAC ---

  // Starts the service in mode 0 (EV) or 1 (EVSE) and waits up to `timeout` seconds, querying
  // every 0.5 s, for STARTED_BUT_NOT_RUNNING; then sets flags.slac_started.
  void slacStart(int mode_in, Number timeout = 10);
  void slacStop();
  void slacStartMatching() override;
  // Looks once for the matching outcome: nothing while none came, true for success.
  std::optional<bool> slacMatch();
  SLACState slac_get_state() override;
  // dcf::OverflowError for a value outside 0 to 255; nothing sent.
  void slac_set_validation_cfg(int value);

  // --- system, network, clock ---

  // The module's firmware version text (strict UTF-8).
  std::string systemGetVersion(const ExchangeOptions& options = {});
  // Sets the module's clock to the local time of the injectable clock.
  void set_date();
  struct NetworkNotification {
    std::uint8_t sub_id;
    Bytes payload;
  };
  // One waiting network notification of the listed sub ids (default 0x80 to 0x83), or nothing.
  std::optional<NetworkNotification> network_receive_request_silent(
      std::span<const int> sub_id_list = {});
  void networkConfigSetPortMirrorState(Number value);
  // The interface information, or nothing (logged) when the module refuses.
  std::optional<Bytes> network_get_interface_state();

  // --- firmware service and parameter block (whitebeet_firmware.cpp, whitebeet_pib.cpp) ---

  // Sends the mode as one byte (dcf::OverflowError outside 0 to 255, nothing sent) and returns
  // the buffer size the module reports: every byte after the status byte, big-endian; 0 when
  // none follows. More than 8 bytes is a malformed answer.
  std::uint64_t fw_set_mode(int mode);
  struct FirmwareServiceStatus {
    int status;
    int progress;
  };
  FirmwareServiceStatus fw_get_status();
  // Sends `data` as one data packet; returns once the module has acknowledged it.
  void fw_send_data(ByteView data);
  // Writes `data` to the module's parameter block from `offset` on, in pieces of at most
  // 596 bytes, each acknowledged before the next is sent; nothing is sent for no data. An
  // address that does not fit 16 bits: dcf::OverflowError before that piece is sent.
  void write_pib(int offset, ByteView data);
  // The bytes the module answers, as many as it sends.
  Bytes read_pib(int offset, int length);

  // --- lifecycle ---

  // Pilot (stopped first when it runs) in EVSE mode at 100 %, started; SLAC validation 0 and
  // started in EVSE mode; then flags.initialized.
  void initialize() override;
  // Stops what the flags mark as started, waits 2 s, drops every frame, resets the flags.
  void software_reset() override;
  // A 0.05 s low pulse on the reset line, frames dropped, flags reset, 2 s to boot.
  void hardware_reset() override;
  // During a running charge: the emulator notifies the car, a station reports SHUTDOWN.
  void stop_ongoing_charge() override;

  // --- V2G service ---

  // dcf::ValueError "V2G mode can be either 0 or 1" for another mode; nothing sent.
  void v2gSetMode(int mode) override;
  // 0, 1 or 2 (not set yet).
  int v2gGetMode();
  void v2gStart();
  void v2gStop();

  // --- V2G session ---

  // Sets flags.v2g_started once the module has accepted.
  void v2gEvseStartListen() override;
  // Sent inverted: true as 0x00, false as 0x01. Only a boolean is taken.
  void v2gEvseSetAuthorizationStatus(bool status) override;
  template <typename T>
  void v2gEvseSetAuthorizationStatus(T) = delete;
  void v2gEvseSetCableCheckFinished(bool code) override;
  template <typename T>
  void v2gEvseSetCableCheckFinished(T) = delete;
  void v2gEvseStartCharging() override;
  void v2gEvseStopCharging() override;
  // Clears flags.v2g_started once the module has accepted.
  void v2gEvseStopListen();

  // --- certificate, metering receipt, notification, time-out ---

  // dcf::ValueError with the key's text for a refused key; nothing sent.
  void v2gEvseSetCertificateInstallationAndUpdateResponse(const CertificateResponse& response);
  void v2gEvseSetMeterReceiptRequest(const MeterReceipt& receipt);
  // dcf::OverflowError for a time-out outside 0 to 65535.
  void v2gEvseSendNotification(bool renegotiation, int timeout);
  template <typename T, typename U>
  void v2gEvseSendNotification(T, U) = delete;
  void v2gEvseSetSessionParameterTimeout(int timeoutMs);

  // --- V2G notifications ---

  using Notification = comm_module::Notification;
  // The next notification of `mod_id` with one of the sub ids (request id 0x00 or 0xFF), or
  // nothing when a quiet wait ends without one.
  std::optional<Notification> v2gEvseReceiveRequestSilent(
      int mod_id, std::span<const int> sub_id_list, const ExchangeOptions& options = {}) override;
  notifications::SessionStarted v2gEvseParseSessionStarted(ByteView data) override;
  notifications::PaymentSelected v2gEvseParsePaymentSelected(ByteView data) override;
  notifications::AuthorizationStatusRequested v2gEvseParseAuthorizationStatusRequested(
      ByteView data) override;
  notifications::RequestEvseId v2gEvseParseRequestEvseId(ByteView data);
  notifications::EnergyTransferModeSelected v2gEvseParseEnergyTransferModeSelected(
      ByteView data) override;
  notifications::SchedulesRequested v2gEvseParseSchedulesRequested(ByteView data) override;
  notifications::DCChargeParametersChanged v2gEvseParseDCChargeParametersChanged(
      ByteView data) override;
  notifications::ACChargeParametersChanged v2gEvseParseACChargeParametersChanged(ByteView data);
  notifications::CableCheckRequested v2gEvseParseCableCheckRequested(ByteView data) override;
  // Takes any payload and reads nothing.
  void v2gEvseParsePreChargeStarted(ByteView data) override;
  notifications::StartChargingRequested v2gEvseParseStartChargingRequested(ByteView data) override;
  notifications::StopChargingRequested v2gEvseParseStopChargingRequested(ByteView data) override;
  notifications::SessionStopped v2gEvseParseSessionStopped(ByteView data) override;
  notifications::SessionError v2gEvseParseSessionError(ByteView data) override;
  notifications::CertificateRequested v2gEvseParseCertificateInstallationRequested(ByteView data);
  notifications::CertificateRequested v2gEvseParseCertificateUpdateRequested(ByteView data);
  notifications::MeteringReceiptStatus v2gEvseParseMeteringReceiptStatus(ByteView data);

  // --- V2G configuration ---

  // dcf::ValueError with the first refused key's text, in the keys' order; nothing sent.
  void v2gEvseSetConfiguration(const EvseConfiguration& config) override;
  EvseConfigurationReadBack v2gEvseGetConfiguration();

  // --- DC charging parameters ---

  void v2gEvseSetDcChargingParameters(const DcLimits& parameters);
  // The station's limits in its own record. A tolerance given as a decimal is refused, as the
  // module takes it only whole or as a value and a power of ten.
  void v2gEvseSetDcChargingParameters(const comm_module::DcChargingParameters& parameters) override;
  // The hot path of a DC session: a 20-byte payload in a fixed buffer, no text unless the
  // logger is enabled for debug; the answer is awaited RUNNING_ANSWER_WAIT.
  void v2gEvseUpdateDcChargingParameters(const DcUpdate& parameters);
  // The same from the station's own record.
  void v2gEvseUpdateDcChargingParameters(const comm_module::DcChargingUpdate& parameters) override;
  DcParametersReadBack v2gEvseGetDCChargingParameters();

  // --- AC charging parameters ---

  void v2gEvseSetAcChargingParameters(const AcParameters& parameters);
  void v2gEvseUpdateAcChargingParameters(const AcUpdate& parameters);

  // --- charging schedules answer ---

  // Logs, checks and encodes the whole answer, then sends it; nothing is sent on a refusal.
  void v2g_evse_set_schedules(const Schedules& schedules) override;

  int reset_gpio() const { return _reset_gpio; }
  bool stopped() const override { return _stop_event.load(std::memory_order_acquire); }

 private:
  log::Logger& _logger;

  std::atomic<bool> _stop_event{false};
  Bytes _payload_bytes;
  PayloadReader _reader;
  int _reset_gpio;
  std::mutex _reset_line_mutex;  // guards _reset_line
  // The module's reset line, requested high at the first hardware reset and held for good.
  std::unique_ptr<platform::GpioLine> _reset_line;

 public:
  framing::FramingInterface framing;
};

}  // namespace dcf::evse::whitebeet
