#include "src/cloudiot/direct_methods/charge_control.hpp"

#include <utility>

#include "src/evse/api/evse_api.hpp"

namespace dcf::morlan::cloudiot {

using dcf::cloudiot::answer_record;
using toolbox::Json;

ConnectorFlagMethod::ConnectorFlagMethod(std::string class_name, std::string_view pty, int value,
                                         std::string_view answer)
    : DirectMethod(std::move(class_name)), _pty(pty), _value(value), _answer(answer) {}

Json ConnectorFlagMethod::_execute(const Json& /*payload*/, int connector_id) {
  _ch.set_config("BASIC", _pty, Json(_value), connector_id);
  return answer_record(_answer, 200);
}

ResumeChargeMethodHandler::ResumeChargeMethodHandler()
    : ConnectorFlagMethod("ResumeChargeMethodHandler", "pause", 0, "OK") {}

PauseChargeMethodHandler::PauseChargeMethodHandler()
    : ConnectorFlagMethod("PauseChargeMethodHandler", "pause", 1, "OK") {}

LockChargeMethodHandler::LockChargeMethodHandler()
    : ConnectorFlagMethod("LockChargeMethodHandler", "locked", 1, "OK.") {}

UnlockChargeMethodHandler::UnlockChargeMethodHandler()
    : ConnectorFlagMethod("UnlockChargeMethodHandler", "locked", 0, "OK.") {}

EndChargeMethodHandler::EndChargeMethodHandler() : DirectMethod("EndChargeMethodHandler") {}

Json EndChargeMethodHandler::_execute(const Json& /*payload*/, int connector_id) {
  const evse::api::EvseApi api;
  api.stop_charge(connector_id);  // its data is not part of the answer
  return answer_record("OK", 200);
}

}  // namespace dcf::morlan::cloudiot
