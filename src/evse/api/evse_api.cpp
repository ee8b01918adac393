#include "src/evse/api/evse_api.hpp"

#include "log/log_handler.hpp"
#include "platform/fork_guard.hpp"
#include "src/evse/charge/charge.hpp"
#include "src/evse/meter/get_meter.hpp"
#include "src/evse/store_sockets.hpp"
#include "toolbox/repr.hpp"

namespace dcf::evse::api {

using toolbox::Json;

EvseApi::EvseApi()
    : _logger(log::LogHandler::instance().get_logger("EvseApi")),
      _redis_interface(store_sockets().volatile_sock) {
  _redis_interface.set_logger(&_logger);
  platform::register_fork_guarded(_idle_mutex);
  platform::register_fork_guarded(_extensions_mutex);
}

EvseApi::~EvseApi() {
  platform::forget_fork_guarded(&_extensions_mutex);
  platform::forget_fork_guarded(&_idle_mutex);
}

void EvseApi::register_extension(std::string_view name, Factory factory) {
  auto already = [&] {
    _logger.warning("Extension '" + std::string(name) + "' is already registered");
  };
  {
    std::lock_guard hold(_extensions_mutex);
    if (extensions.contains(name)) {
      already();
      return;
    }
  }
  // Built outside the lock: the extension may use the API while it is being made.
  std::unique_ptr<EvseApiExtension> extension = factory(*this, _logger);
  {
    std::lock_guard hold(_extensions_mutex);
    if (!extensions.try_emplace(std::string(name), std::move(extension)).second) {
      already();
      return;
    }
  }
  _logger.info("Extension '" + std::string(name) + "' registered");
}

EvseApiExtension* EvseApi::get_extension(std::string_view extension_name) const {
  std::lock_guard hold(_extensions_mutex);
  const auto it = extensions.find(extension_name);
  return it != extensions.end() ? it->second.get() : nullptr;
}

Json EvseApi::stop_charge(int conn_id) const {
  return _process_evse_command(StopCommand(), conn_id);
}

Json EvseApi::is_idle(int conn_id) const {
  return _process_evse_command(IsIdle(), conn_id);
}

std::optional<std::string> EvseApi::get_state(int conn_id) const {
  try {
    Json state = _process_evse_command(GetChargerState(), conn_id);
    if (state.is_null()) {
      return std::nullopt;
    }
    if (!state.is_string()) {
      throw dcf::TypeError("The state answer is not a text: " + toolbox::py_repr(state));
    }
    return std::move(state.get_ref<std::string&>());
  } catch (const EvseApiException&) {
    // logged by the exchange
  } catch (...) {
    _logger.error("get_state error. " + dcf::current_error_text());
  }
  return std::nullopt;
}

bool EvseApi::can_reboot(int conn_id) const {
  const std::optional<std::string> state = get_state(conn_id);
  const bool result = state && (*state == "TIdle" || *state == "T25" || *state == "T34");
  _logger.debug(std::string("can_reboot returns: ") + (result ? "True" : "False"));
  return result;
}

Json EvseApi::get_cp_state(int conn_id) const {
  const Json data = Charge::get_charge_data(_logger, conn_id);
  const auto it = data.find("cp_state");
  return it != data.end() ? *it : Json(nullptr);
}

std::optional<std::string> EvseApi::get_unavailable_reason(int conn_id) const {
  const Json data = Charge::get_charge_data(_logger, conn_id);
  const auto it = data.find(Charge::UNAVAILABLE_FIELD);
  if (it == data.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return it->get<std::string>();
}

Json EvseApi::get_current_charge_data(int conn_id) const {
  Json data = Charge::get_charge_data(_logger, conn_id);
  if (_logger.is_enabled_for(log::DEBUG)) {
    _logger.debug("get_current_charge_data -> " + toolbox::py_repr(data));
  }
  return data;
}

Json EvseApi::get_measures(int conn_id, bool kw, bool total_power) const {
  const std::unique_ptr<SoftwareMeter> meter = get_meter(conn_id);
  Json measures = Json::object();
  measures["power"] = meter->get_power(PowerView{.total = total_power, .kw = kw});
  measures["voltage"] = meter->get_voltage();
  measures["intensity"] = meter->get_intensity();
  if (_logger.is_enabled_for(log::DEBUG)) {
    _logger.debug("get_measures -> " + toolbox::py_repr(measures));
  }
  return measures;
}

}  // namespace dcf::evse::api
