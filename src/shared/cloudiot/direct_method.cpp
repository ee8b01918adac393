#include "cloudiot/direct_method.hpp"

#include <exception>
#include <utility>

#include "cloudiot/method_worker.hpp"
#include "cloudiot/payload_mask.hpp"
#include "log/log_handler.hpp"
#include "toolbox/repr.hpp"

namespace dcf::cloudiot {

toolbox::Json answer_record(toolbox::Json payload, int status) {
  toolbox::Json record = toolbox::Json::object();
  record["payload"] = std::move(payload);
  record["status"] = status;
  return record;
}

DirectMethod::DirectMethod(std::string class_name)
    : _class_name(std::move(class_name)),
      _log(log::LogHandler::instance().get_logger(_class_name)),
      _ch(config::ConfigHandler::instance()),
      _sys_caller(_log) {
  _log.debug(_class_name + " created");
}

toolbox::Json DirectMethod::execute(const toolbox::Json& payload, int connector_id) {
  _log.info("payload: " + toolbox::py_repr(mask_payload(payload)) +
            ", connector_id: " + std::to_string(connector_id));
  toolbox::Json result;
  try {
    result = _execute(payload, connector_id);
  } catch (const config::schema::ValidationError& e) {
    _log.error(std::string("Validation error. ") + e.what());
    return answer_record(e.what(), 400);
  } catch (const std::exception& e) {
    _log.exception(std::string("Error executing direct method. ") + e.what());
    result = answer_record(e.what(), 500);
  } catch (...) {
    _log.exception("Error executing direct method. unknown error");
    result = answer_record("unknown error", 500);
  }
  _log.info("Response: " + toolbox::py_repr(mask_payload(result)));
  return result;
}

toolbox::Json DirectMethod::_load_payload(const config::schema::Schema& schema,
                                          const toolbox::Json& payload) {
  return schema.load(payload);
}

toolbox::Json DirectMethod::_load_members(const config::schema::Schema& schema,
                                          const toolbox::Json& payload) {
  toolbox::Json members = toolbox::Json::object();
  for (const config::schema::Field& field : schema.fields()) {
    if (const auto it = payload.find(field.name()); it != payload.end()) {
      members[field.name()] = *it;
    }
  }
  return schema.load(members);
}

const toolbox::Event& DirectMethod::_stopping() {
  return MethodWorker::stop_event();
}

}  // namespace dcf::cloudiot
