#include "src/cloudiot/direct_methods/ocpp_data.hpp"

#include "ocpp16/handlers/ocpp_config_handler.hpp"

namespace dcf::morlan::cloudiot {

using dcf::cloudiot::answer_record;
using toolbox::Json;

GetOCPPDataMethodHandler::GetOCPPDataMethodHandler() : DirectMethod("GetOCPPDataMethodHandler") {}

Json GetOCPPDataMethodHandler::_execute(const Json& /*payload*/, int /*connector_id*/) {
  const ocpp16::ConfigurationKeys keys =
      ocpp16::OCPPConfigHandler::instance().get_configuration_keys();
  Json data = Json::object();
  for (const Json& key : keys.configuration_keys) {
    data[key["key"].get<std::string>()] = key.value("value", Json());
  }
  return answer_record(toolbox::dump_json(data), 200);
}

UpdateOCPPDataMethodHandler::UpdateOCPPDataMethodHandler()
    : DirectMethod("UpdateOCPPDataMethodHandler") {}

Json UpdateOCPPDataMethodHandler::_execute(const Json& /*payload*/, int /*connector_id*/) {
  return answer_record("OK.", 200);
}

GetDynamicControlStatusMethodHandler::GetDynamicControlStatusMethodHandler()
    : DirectMethod("GetDynamicControlStatusMethodHandler") {}

Json GetDynamicControlStatusMethodHandler::_execute(const Json& /*payload*/, int /*connector_id*/) {
  return answer_record("OK.", 200);
}

GetStadisticsMethodHandler::GetStadisticsMethodHandler()
    : DirectMethod("GetStadisticsMethodHandler") {}

Json GetStadisticsMethodHandler::_execute(const Json& /*payload*/, int /*connector_id*/) {
  return answer_record("Not implemented", 500);
}

}  // namespace dcf::morlan::cloudiot
