#include "src/cloudiot/direct_methods/set_log_level.hpp"

#include "config/log_level.hpp"
#include "log/log_handler.hpp"
#include "src/cloudiot/direct_method_schemas/set_log_level_schema.hpp"

namespace dcf::morlan::cloudiot {

using dcf::cloudiot::answer_record;
using toolbox::Json;

SetLogLevelMethodHandler::SetLogLevelMethodHandler() : DirectMethod("SetLogLevelMethodHandler") {}

Json SetLogLevelMethodHandler::_execute(const Json& payload, int /*connector_id*/) {
  const Json loaded = _load_payload(set_log_level_schema(), payload);
  log::LogHandler::instance().set_log_level_cfg(
      dcf::config::log_level_cfg_from(loaded["log_level"], _log));
  if (loaded["persist"].get<bool>()) {
    _ch.set_config("BASIC", "log_level", loaded["log_level"]);
  }
  return answer_record("OK", 200);
}

}  // namespace dcf::morlan::cloudiot
