/*
 * Takes the car's V2G notifications one at a time and turns each into changes of the charge
 * record, the session flags, the power output and commands to the module. run() repeats _do(),
 * which receives, looks up the current session, lets dispatch() pick the handler by sub id and
 * counts the message last. Most handlers parse first, so an unreadable payload raises before they
 * change anything; session start and stop request act before they parse. An exception from a
 * handler skips the count and ends in run(), which logs it and goes on. The flags set here also
 * steer other code, such as the DC parameter stream.
 */
#include "src/evse/threads/message_process.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "platform/clock.hpp"
#include "src/evse/comm_module/warning.hpp"
#include "src/evse/config/evse_config.hpp"
#include "src/evse/exceptions/exceptions.hpp"
#include "src/evse/whitebeet/v2g_notifications.hpp"
#include "src/evse/whitebeet/whitebeet_flags.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/json.hpp"
#include "toolbox/repr.hpp"
#include "toolbox/timeit.hpp"

namespace dcf::evse::threads {
namespace {

namespace n = whitebeet::notifications;

// Used both for the wait and for the count, so a message is counted under the module it was
// awaited from.
constexpr int V2G_MOD_ID = 0x27;

// The sub ids a pass waits for; 0x8D is never taken here.
constexpr std::array<int, 17> SUB_IDS = {0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88,
                                         0x89, 0x8A, 0x8B, 0x8C, 0x8E, 0x8F, 0x90, 0x91};

constexpr double RECEIVE_TIMEOUT = 5.0;  // seconds

// The schedule entry spans 48 hours.
constexpr std::int64_t SCHEDULE_INTERVAL = 172800;

// The texts of the car's session error codes, by code.
constexpr std::array<const char*, 24> SESSION_ERROR_TEXTS = {
    "Unspecified",
    "Sequence error",
    "Service ID invalid",
    "Unknown session",
    "Service selection invalid",
    "Payment selection invalid",
    "Certificate expired",
    "Signature Error",
    "No certificate available",
    "Certificate chain error",
    "Challenge invalid",
    "Contract canceled",
    "Wrong charge parameter",
    "Power delivery not applied",
    "Tariff selection invalid",
    "Charging profile invalid",
    "Present voltage too low",
    "Metering signature not valid",
    "No charge service selected",
    "Wrong energy transfer type",
    "Contactor error",
    "Certificate not allowed at this EVSE",
    "Certificate revoked",
    "Charge parameter timeout reached",
};

// Keeps the two alternatives apart: a whole value reaches Number as an integer and is not turned
// into a double on the way.
Number number_of(const n::Value& value) {
  if (const auto* whole = std::get_if<std::int64_t>(&value)) {
    return Number(*whole);
  }
  return Number(std::get<double>(value));
}

// Lower-case hexadecimal, two digits a byte, no separator.
std::string hex_text(std::span<const std::uint8_t> bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    // The high half goes first and is written even when it is 0, so 0x0A gives "0a" and the text
    // has exactly two characters for each byte.
    text.push_back(DIGITS[b >> 4]);
    text.push_back(DIGITS[b & 0x0F]);
  }
  return text;
}

// A whole number of watts as an integer, any other as a fraction.
std::string power_text(double watts) {
  // The cast cuts off the fraction, and the comparison shows whether there was one: 22000.0 gives
  // "22000", while 22000.5 is cut to 22000, differs and is formatted as a fraction. The value has
  // to fit into 64 bits for the cast to be defined.
  const auto whole = static_cast<std::int64_t>(watts);
  return static_cast<double>(whole) == watts ? std::to_string(whole) : toolbox::format_float(watts);
}

// Passes the configured power on in the type it was written in, integer or fraction. Any other
// JSON type, a string or null included, raises, so schedule() then returns no answer at all.
whitebeet::ExponentialInput schedule_power(const toolbox::Json& value) {
  if (value.is_number_integer()) {
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) {
    return value.get<double>();
  }
  throw dcf::TypeError("max_power_fb is not a number: " + toolbox::py_repr(value));
}

}  // namespace

MessageProcessThread::MessageProcessThread(int conn_id, comm_module::CommModule& whitebeet,
                                           PowerOutput& output, Charge& charge,
                                           toolbox::Event& stop_event)
    : toolbox::StopEventThread("MessageProcessThread", {}, &stop_event),
      _conn_id(conn_id),
      _wb(whitebeet),
      _output(output),
      _charge(charge),
      _ch(config::ConfigHandler::instance()),
      _msg_counter(framing::MessageCounter::instance()),
      _auth(authorization::Authorization::instance()),
      _logger(_log) {}

// The join has to happen while this object is whole, because the thread still uses its members.
// The stop event is shared, so destroying a running thread also signals everything else that
// watches the event.
MessageProcessThread::~MessageProcessThread() {
  if (is_alive()) {
    _stop_event.set();
    join();
  }
}

whitebeet::Schedules MessageProcessThread::schedule() {
  whitebeet::Schedules answer;
  answer.code = 0;
  answer.schedule_tuples.push_back(whitebeet::ScheduleTuple{
      .schedule_tuple_id = 1,
      .schedules = {whitebeet::ScheduleEntry{
          .start = 0,
          .interval = SCHEDULE_INTERVAL,
          .power = schedule_power(_ch.get_static_config("INTERNAL", "max_power_fb"))}}});
  return answer;
}

void MessageProcessThread::run() {
  _logger.info("Starting MessageProcessThread thread");
  while (!_stop_event.is_set()) {
    try {
      // A failed pass costs one notification, not the thread. StopEvent has its own branch because
      // the general one would log an ordinary stop as an unexpected error.
      _do();
    } catch (const StopEvent&) {
      // The stop broke the wait for the module's next request off: the loop ends.
    } catch (...) {
      _logger.exception("Unexpected exception. " + current_error_text());
    }
  }
  _logger.info("MessageProcessThread finished");
}

void MessageProcessThread::_do() {
  const toolbox::ScopedTimer timer("_do", &_logger);
  const std::optional<comm_module::Notification> received = _wb.v2gEvseReceiveRequestSilent(
      V2G_MOD_ID, SUB_IDS, {.timeout = RECEIVE_TIMEOUT, .noisy_timeout = false});
  // Nothing arrived within the timeout: the pass ends without a count, and run() tests the stop
  // event before the next wait.
  if (!received) {
    return;
  }
  // Taken while the connector returns to idle: the ended session's late word, which neither
  // acts on the next session nor counts for it.
  const std::optional<std::uint64_t> session = _msg_counter.session();
  if (!session) {
    _logger.info(fmt::format("Message ID {:02x} of an ended session dropped", received->sub_id));
    return;
  }
  dispatch(received->sub_id, received->payload);
  // Counted under the session read before the handler ran, not the one current now, so a handler
  // that outlasts its session cannot add to the next one. This must stay after dispatch(), since
  // the count says that the handler is done.
  _msg_counter.register_msg(V2G_MOD_ID, received->sub_id, *session);
}

// Awaited ids without a case, 0x86, 0x8F, 0x90 and 0x91, end in the warning. They return normally
// and are therefore counted like handled ones.
void MessageProcessThread::dispatch(std::uint8_t sub_id, Payload data) {
  switch (sub_id) {
    case 0x80:
      return _handle_session_started(data);
    case 0x81:
      return _handle_payment_selected(data);
    case 0x82:
      return _handle_request_authorization(data);
    case 0x83:
      return _handle_energy_transfer_mode_selected(data);
    case 0x84:
      return _handle_request_schedules(data);
    case 0x85:
      return _handle_dc_charge_parameters_changed(data);
    case 0x87:
      return _handle_request_cable_check(data);
    case 0x88:
      return _handle_pre_charge_started(data);
    case 0x89:
      return _handle_request_start_charging(data);
    case 0x8A:
      return _handle_request_stop_charging(data);
    case 0x8B:
      return _handle_welding_detection_started();
    case 0x8C:
      return _handle_session_stopped(data);
    case 0x8E:
      return _handle_session_error(data);
    default:
      _logger.warning(fmt::format("Message ID not expected: {:02x}", sub_id));
  }
}

template <typename Command>
void MessageProcessThread::guarded(Command&& command) {
  // A refusal or a lost link ends here, so the steps a handler places after the command still run.
  // An exception of another type leaves the handler and skips them.
  try {
    std::forward<Command>(command)();
  } catch (const comm_module::Warning& e) {
    _logger.warning(std::string("Warning: ") + e.what());
  } catch (const dcf::ConnectionError& e) {
    _logger.error(std::string("ConnectionError: ") + e.what());
  }
}

// --- session set-up ---

void MessageProcessThread::_handle_session_started(Payload data) {
  // The flag comes first: the car has opened a session even when its payload is unreadable.
  _wb.flags.session_started(true);
  const n::SessionStarted message = _wb.v2gEvseParseSessionStarted(data);
  const std::string session_id = hex_text(message.session_id);
  const std::string evcc_id = hex_text(message.evcc_id);
  toolbox::Json formatted = toolbox::Json::object();
  formatted["protocol"] = message.protocol;
  formatted["session_id"] = session_id;
  formatted["evcc_id"] = evcc_id;
  _logger.info("Session started received: " + toolbox::py_repr(formatted));
  // The charge record gets both ids before the session is registered with the authorisation, and
  // both places receive the same hexadecimal text.
  _charge.session_id(session_id);
  _charge.evcc_id(evcc_id);
  _auth.register_charge_session(_conn_id, session_id, evcc_id);
}

void MessageProcessThread::_handle_payment_selected(Payload data) {
  _logger.info("'Payment selected' received");
  const n::PaymentSelected message = _wb.v2gEvseParsePaymentSelected(data);
  _logger.info("Selected payment method: " + std::to_string(message.selected_payment_method));
  // The certificate fields and the EMAID are read only for method 1. value() raises when one of
  // them is absent, which leaves the message uncounted; for other methods their absence does not
  // matter.
  if (message.selected_payment_method == 1) {
    _logger.info("Contract certificate: " + hex_text(message.contract_certificate.value()) +
                 ", mo_sub_ca1: " + hex_text(message.mo_sub_ca1.value()) + ", mo_sub_ca2: " +
                 hex_text(message.mo_sub_ca2.value()) + ", EMAID: " + message.emaid.value());
  }
}

void MessageProcessThread::_handle_request_authorization(Payload data) {
  _logger.info("Request Authorization received");
  // No answer goes to the module from here. Parsing still matters beyond the debug text: an
  // unreadable request raises and is not counted as received.
  const n::AuthorizationStatusRequested message =
      _wb.v2gEvseParseAuthorizationStatusRequested(data);
  if (_logger.is_enabled_for(log::DEBUG)) {
    _logger.debug("Request Authorization message: " + n::to_text(message));
  }
}

void MessageProcessThread::_handle_energy_transfer_mode_selected(Payload data) {
  _logger.info("'Energy transfer mode selected' received");
  const n::EnergyTransferModeSelected message = _wb.v2gEvseParseEnergyTransferModeSelected(data);
  _logger.info("'Energy transfer mode selected' msg: " + n::to_text(message));
  _charge.setEvMaxVoltage(number_of(message.max_voltage));
  _charge.setEvMaxCurrent(number_of(message.max_current));
  // Minimum current and maximum power are optional in the message. When one is absent, the charge
  // record is not touched for it.
  if (message.min_current) {
    _charge.setEvMinCurrent(number_of(*message.min_current));
  }
  if (message.max_power) {
    _charge.setEvMaxPower(number_of(*message.max_power));
  }
  // The car's limits are stored before its mode is compared with the offered ones. A mode that is
  // not offered makes the module stop the charge, yet the handler runs on, stores the state of
  // charge and is counted.
  const std::vector<int>& offered = EVSE_CONFIG.energy_transfer_mode;
  if (std::find(offered.begin(), offered.end(), message.selected_energy_transfer_mode) ==
      offered.end()) {
    _logger.info("Energy transfer mode mismatch!");
    guarded([this] { _wb.v2gEvseStopCharging(); });
  }
  _charge.soc(message.soc);
}

void MessageProcessThread::_handle_request_schedules(Payload data) {
  _logger.info("'Request Schedules' received");
  const n::SchedulesRequested message = _wb.v2gEvseParseSchedulesRequested(data);
  _logger.info("'Request Schedules' msg: " + n::to_text(message));
  // The schedule is built once for the log and again for the answer. If the configured power is
  // not a number, this line already raises, so neither the answer nor the flag below follows.
  _logger.info("Set the schedule: " + whitebeet::schedules_text(schedule()));
  guarded([this] { _wb.v2g_evse_set_schedules(schedule()); });
  // SendDCParametersThread starts its stream on this flag, so it is set only after the schedule
  // command has been tried.
  _wb.flags.set_schedules_sent(true);
}

// --- charging phase ---

bool MessageProcessThread::charge_ending() const {
  const whitebeet::WhitebeetFlags& flags = _wb.flags;
  // Besides the car's own stop request this covers a session that ended without one and an
  // emergency of either side.
  return flags.charge_stopped() || flags.session_stopped() || flags.evse_emergency_stop() ||
         flags.ev_emergency_stop();
}

void MessageProcessThread::_handle_dc_charge_parameters_changed(Payload data) {
  // Held outside the try block so that the parsed message can be used after it. A ValueError makes
  // the handler return normally, so unlike other unreadable messages this one is still counted;
  // other exceptions pass.
  std::optional<n::DCChargeParametersChanged> parsed;
  try {
    parsed = _wb.v2gEvseParseDCChargeParametersChanged(data);
  } catch (const dcf::ValueError& e) {
    _logger.error("Could not parse DC charge parameters data " + toolbox::py_repr_bytes(data) +
                  ". Ignoring message. " + e.what());
    return;
  }
  const n::DCChargeParametersChanged& message = *parsed;
  if (_logger.is_enabled_for(log::DEBUG)) {
    _logger.debug("_handleDCChargeParametersChanged: " + n::to_text(message));
  }
  // Limits and state of charge are recorded even while the charge is ending; only the targets
  // further down are held back then.
  _charge.setEvMaxCurrent(number_of(message.max_current));
  _charge.setEvMaxVoltage(number_of(message.max_voltage));
  _charge.soc(message.soc);
  if (message.max_power) {
    _charge.setEvMaxPower(number_of(*message.max_power));
  }
  // After a stop the car's targets no longer drive the output: a late notification must not
  // raise the set-points that the stop brought to zero.
  std::optional<PowerOutput::Sent> sent;
  if (!charge_ending()) {
    sent = _output.follow(number_of(message.target_voltage), number_of(message.target_current));
  }
  if (!sent) {
    _logger.warning("Charge is stopping: target voltage " + n::value_text(message.target_voltage) +
                    "V and target current " + n::value_text(message.target_current) + "A ignored");
  } else if (sent->present_voltage > 0) {
    // The set-point is the lower one already; the car is told what it asked for beyond the
    // power the station offers.
    const double power = sent->limits.power.value();
    // Only the warning depends on this; the set-point has already been sent. With 50000 W offered
    // and 400 V present the bound is 125 A, so a request for 150 A is reported and one for 125 A
    // is not. The branch requires a voltage above 0, which keeps the division defined.
    if (number_of(message.target_current).value() > power / sent->present_voltage) {
      _logger.warning("Car amperage requested " + n::value_text(message.target_current) +
                      "A too high for present voltage " +
                      toolbox::format_float(sent->present_voltage) + "V. Exceeding " +
                      power_text(power) + "W limit.");
    }
  }
  // Both remaining times are optional; an absent one leaves the earlier estimate in place.
  if (message.remaining_time_to_full_soc) {
    _charge.setEvRemainingTimeToFullSOC(number_of(*message.remaining_time_to_full_soc));
  }
  if (message.remaining_time_to_bulk_soc) {
    _charge.setEvRemainingTimeToBulkSOC(number_of(*message.remaining_time_to_bulk_soc));
  }
}

void MessageProcessThread::_handle_request_cable_check(Payload data) {
  _logger.info("'Request Cable Check Status' received");
  // Parsed only as a check, before the status changes: an unreadable request raises here and
  // leaves the status as it was. The new status reaches the module with the next DC parameter
  // update, which reads it from the flags.
  _wb.v2gEvseParseCableCheckRequested(data);
  _wb.flags.status(whitebeet::EvseStatus::ISOLATION_MONITORING_ACTIVE);
  if (_logger.is_enabled_for(log::DEBUG)) {
    _logger.debug("Request Cable Check Status: " + toolbox::py_repr_bytes(data));
  }
}

void MessageProcessThread::_handle_pre_charge_started(Payload data) {
  _logger.info("Pre Charge Started received");
  // The result is not needed; the call only makes an unreadable payload raise, so that it is not
  // counted.
  _wb.v2gEvseParsePreChargeStarted(data);
}

void MessageProcessThread::_handle_request_start_charging(Payload data) {
  _logger.info("Start Charging Requested received");
  const n::StartChargingRequested message = _wb.v2gEvseParseStartChargingRequested(data);
  if (_logger.is_enabled_for(log::DEBUG)) {
    _logger.debug("Start Charging Requested message: " + n::to_text(message));
  }
  guarded([this] { _wb.v2gEvseStartCharging(); });
  // From the answer on, the car's current demands must keep coming.
  _output.demand_expected(platform::clock().monotonic());
  // Set after demand_expected(), so whoever sees the flag finds the watch on the car's demands
  // already begun.
  _wb.flags.charge_started(true);
}

void MessageProcessThread::_handle_request_stop_charging(Payload data) {
  _logger.info("Request Stop Charging received");
  // The stop holds from here on, whatever fails below: no target of the car raises the output
  // again, and the zero set-points are tried before anything else.
  _output.stop("Request Stop Charging");
  // If parsing raises, the module command and the flag below are skipped, but the output has
  // already been told to stop.
  const n::StopChargingRequested message = _wb.v2gEvseParseStopChargingRequested(data);
  if (_logger.is_enabled_for(log::DEBUG)) {
    _logger.debug("Request Stop Charging message: " + n::to_text(message));
  }
  guarded([this] { _wb.v2gEvseStopCharging(); });
  // From here on charge_ending() is true, and later target values are ignored before they reach
  // the output.
  _wb.flags.charge_stopped(true);
}

void MessageProcessThread::_handle_welding_detection_started() {
  _logger.info("Welding Detection Started received");
}

void MessageProcessThread::_handle_session_stopped(Payload data) {
  _logger.info("Session Stop received");
  const n::SessionStopped message = _wb.v2gEvseParseSessionStopped(data);
  if (_logger.is_enabled_for(log::DEBUG)) {
    _logger.debug("Session Stop message: " + n::to_text(message));
  }
  // Makes charge_ending() true as well, and makes SendDCParametersThread end its stream.
  _wb.flags.session_stopped(true);
}

void MessageProcessThread::_handle_session_error(Payload data) {
  _logger.info("Session Error received");
  const n::SessionError message = _wb.v2gEvseParseSessionError(data);
  // The table has 24 texts, so code 23 is the last with its own and 24 already gives the general
  // one. The error is only logged; no session flag changes here.
  const char* text = message.error_code < SESSION_ERROR_TEXTS.size()
                         ? SESSION_ERROR_TEXTS[message.error_code]
                         : "Unknown error code";
  _logger.info("Session error: " + std::to_string(message.error_code) + ": " + text);
}

}  // namespace dcf::evse::threads
