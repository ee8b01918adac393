#include "bluetooth/commandble.hpp"

#include "log/log_handler.hpp"
#include "toolbox/repr.hpp"

namespace dcf::bluetooth {

toolbox::Json BlePayload::to_json() const {
  toolbox::Json payload = toolbox::Json::object();
  payload["connector_id"] = connector_id;
  payload["value"] = value;
  return payload;
}

std::string reply_text(const BleReply& reply) {
  struct Text {
    std::string operator()(std::monostate) const { return "None"; }
    std::string operator()(const std::string& text) const { return text; }
    std::string operator()(const TextPairs& pairs) const { return toolbox::py_repr_pairs(pairs); }
    std::string operator()(const toolbox::Json& record) const { return toolbox::py_str(record); }
  };
  return std::visit(Text{}, reply);
}

toolbox::Json status_record(std::string_view text, int status) {
  toolbox::Json record = toolbox::Json::object();
  record["payload"] = text;
  record["status"] = status;
  return record;
}

CommandBLE::CommandBLE(std::string_view class_name)
    : _log(dcf::log::LogHandler::instance().get_logger(std::string(class_name))),
      _sys_caller(_log) {
  _log.info("Handler created");
}

BleReply CommandBLE::execute(const BlePayload& payload) {
  _log.info("Execute payload: " + toolbox::py_repr(payload.to_json()));
  try {
    return _execute(payload);
  } catch (...) {
    _log.exception("Unknown exception executing command");
    throw;
  }
}

}  // namespace dcf::bluetooth
