/*
 * Builds one connector's charging process and turns a stop request into action according to how
 * far the session has got. The session flags decide first, and the state name only when no charge
 * has started. A running charge is stopped on the caller's thread through the output and the
 * driver, while an earlier session is only marked in an atomic flag that the main loop takes up.
 */
#include "src/evse/evse.hpp"

#include <utility>

#include "log/log_handler.hpp"
#include "platform/clock.hpp"
#include "src/evse/api/evse_api.hpp"
#include "src/evse/whitebeet/updater/firmware_updater.hpp"
#include "src/evse/whitebeet/whitebeet.hpp"
#include "src/utils/constants.hpp"
#include "system/reboot.hpp"

namespace dcf::evse {

namespace {

// The logger's name: the class name and the connector id.
std::string logger_name(int conn_id) {
  return "Evse-" + std::to_string(conn_id);
}

// The connector's own module.
Evse::Parts production_parts(int conn_id) {
  return {utils::get_constant("redis", "volatile_socket").get<std::string>(),
          [conn_id](whitebeet::WhitebeetFlags& flags) -> std::unique_ptr<comm_module::CommModule> {
            return std::make_unique<whitebeet::Whitebeet>(flags, conn_id);
          }};
}

}  // namespace

Evse::Evse(morlan::stm32::PowerStage& spi_stm32, int conn_id)
    : Evse(spi_stm32, conn_id, production_parts(conn_id)) {}

// Members are initialised in their declared order, so the flags exist before make_module receives
// them and outlive the module at destruction.
Evse::Evse(morlan::stm32::PowerStage& spi_stm32, int conn_id, Parts parts)
    : ChildProcess("Evse"),
      _logger(log::LogHandler::instance().get_logger(logger_name(conn_id))),
      _conn_id(conn_id),
      _spi_stm32(spi_stm32),
      _wb_flags(std::make_unique<whitebeet::WhitebeetFlags>(parts.volatile_socket)),
      _whitebeet(parts.make_module(*_wb_flags)),
      _authorization(authorization::Authorization::instance()),
      _ri_volatile(parts.volatile_socket),
      _pause_check([this] { _check_signals(); }),
      _firmware_dir(std::move(parts.firmware_dir)),
      _pib_dir(std::move(parts.pib_dir)) {
  // Held and called in the supervisor, which builds this object before the fork.
  auto api = std::make_shared<const api::EvseApi>();
  system::Reboot::add_reboot_check({"can_reboot",
                                    [api, conn_id] { return api->can_reboot(conn_id); },
                                    toolbox::Json::array(),
                                    {{"conn_id", conn_id}}});
}

// Defined here, where the types that the header only forward-declares are complete, as unique_ptr
// needs to delete them.
Evse::~Evse() = default;

std::string_view Evse::tstate() const noexcept {
  // Pairs with the release store in _switch_to_state, which comes after the new state is built.
  const tstates::StateClass* state_class = _state_class.load(std::memory_order_acquire);
  return state_class ? state_class->name : std::string_view("NoneType");
}

void Evse::evse_stop() {
  if (!_wb_flags->charge_started() || _wb_flags->charge_stopped()) {
    _whitebeet->stop_ongoing_charge();  // which skips it, as nothing runs
    return;
  }
  // The bound first: the output reaches 0 A whatever becomes of the car's part.
  if (_output) {
    _output->stop_due(platform::clock().monotonic());
  }
  try {
    _whitebeet->stop_ongoing_charge();
  } catch (...) {
    // The car could not be told: it gets no grace.
    if (_output) {
      _output->stop("Stop: the car could not be told");
    }
    throw;
  }
}

bool Evse::_before_charging(std::string_view state) {
  // Whole names are compared, so "T10" does not match "T1", and "NoneType" gives false.
  for (const std::string_view name : {"T0", "T1", "T2", "T3", "T4", "T5"}) {
    if (state == name) {
      return true;
    }
  }
  return false;
}

bool Evse::_in_car_demand(std::string_view state) {
  for (const std::string_view name : {"T4", "T5", "T6", "T7", "T8", "T9", "T10"}) {
    if (state == name) {
      return true;
    }
  }
  return false;
}

Evse::StopOutcome Evse::stop_on_command() {
  // Checked first, so that a repeated command during the session's end does nothing.
  if (_wb_flags->charge_stopped()) {
    return StopOutcome::nothing;
  }
  if (_wb_flags->charge_started()) {
    evse_stop();
    return StopOutcome::charge_stopping;
  }
  if (_before_charging(tstate())) {
    // The state may move on before the main loop takes this flag, so _end_session_before_charging
    // checks again: a charge started since T5 was read here goes through evse_stop().
    _stop_before_charging.store(true, std::memory_order_release);
    return StopOutcome::session_ending;
  }
  return StopOutcome::nothing;
}

}  // namespace dcf::evse
