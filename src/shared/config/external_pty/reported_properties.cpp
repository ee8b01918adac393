// The connectors' reported maps and the trigger that queues their twin reports.
#include <exception>

#include "config/external_pty/external_pty.hpp"
#include "config/external_pty/twin_report_request.hpp"
#include "toolbox/codec.hpp"
#include "toolbox/errors.hpp"

namespace dcf::config {

Json ExternalPropertyInterface::_get_config_reported_properties(int conn_id) {
  Json values = Json::object();
  for (const std::string& pty : ch().reported_pty_list()) {
    values[pty] = get(pty, conn_id);
  }
  return values;
}

Json ExternalPropertyInterface::get_reported_properties(int conn_id) {
  Json merged = _get_timer_external_properties(conn_id);
  Json config = _get_config_reported_properties(conn_id);
  Json ocpp = reported_keys_reader()();
  if (!ocpp.is_object()) {
    throw TypeError("The OCPP reported keys are not a map: " + toolbox::dump_json(ocpp));
  }
  Json cards = _get_reg_rfid_external_pty();
  std::string version = get("version");

  // A name brought again keeps its first place and takes the later value.
  for (Json* part : {&config, &ocpp}) {
    for (auto& [name, value] : part->items()) {
      merged[name] = std::move(value);
    }
  }
  merged["registered_rfid"] = std::move(cards);
  merged["version"] = std::move(version);
  for (auto& [name, value] : merged.items()) {
    if (!value.is_string()) {
      value = toolbox::convert_type_to_str(value);
    }
  }
  return merged;
}

void ExternalPropertyInterface::_reported_properties_wrapper(ConnId conn_id) noexcept {
  std::vector<int> connectors;
  if (conn_id) {
    connectors.push_back(*conn_id);
  } else {
    try {
      const Json count = ch().get_static_config("INTERNAL", "n_connectors");
      if (!count.is_number_integer()) {
        throw TypeError("The static n_connectors is not a whole number: " +
                        toolbox::dump_json(count));
      }
      for (int id = 0; id < count.get<int>(); ++id) {
        connectors.push_back(id);
      }
    } catch (const std::exception&) {
      _log.exception("Could not read the connector count for the twin reports");
      return;
    }
  }
  const PatchTwinReportedProperties request;
  for (int id : connectors) {
    try {
      request.enqueue(id, _ri_volatile);
    } catch (const std::exception&) {
      _log.exception("Could not queue the twin report of connector " + std::to_string(id));
    }
  }
}

}  // namespace dcf::config
