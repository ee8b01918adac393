#include "ocpp16/handlers/pending_firmware_update_handler.hpp"

#include <utility>

#include "ocpp16/ocpp_constants.hpp"
#include "platform/errors.hpp"
#include "redis_utils/reply.hpp"
#include "toolbox/appupdater/app_updater.hpp"
#include "toolbox/json.hpp"
#include "toolbox/repr.hpp"

namespace dcf::ocpp16 {

namespace {

using toolbox::Json;

// Deletes the key only while it holds ARGV[1]; 1 when deleted.
constexpr std::string_view COMPARE_AND_DELETE =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end "
    "return 0";

std::string text_repr(const std::optional<std::string>& text) {
  return text ? toolbox::py_repr_str(*text) : "None";
}

std::string number_repr(const std::optional<std::int64_t>& number) {
  return number ? std::to_string(*number) : "None";
}

std::optional<std::string> text_member(const Json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || it->is_null()) {
    return std::nullopt;
  }
  if (!it->is_string()) {
    throw dcf::TypeError(std::string("PendingFirmwareUpdate member '") + name +
                         "' is no text: " + toolbox::dump_json(*it));
  }
  return it->get<std::string>();
}

std::optional<std::int64_t> integer_member(const Json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || it->is_null()) {
    return std::nullopt;
  }
  if (!it->is_number_integer() ||
      (it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX)) {
    throw dcf::TypeError(std::string("PendingFirmwareUpdate member '") + name +
                         "' is no whole number: " + toolbox::dump_json(*it));
  }
  return it->get<std::int64_t>();
}

template <class T>
Json json_or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

const toolbox::DateTime& PendingFirmwareUpdate::due_date_dt() const {
  if (!_due_date_dt) {
    _due_date_dt = toolbox::safe_str_to_utc(due_date);
  }
  return *_due_date_dt;
}

std::string PendingFirmwareUpdate::repr() const {
  const std::optional<std::string> shown_url =
      url ? std::optional<std::string>(appupdater::masked_url(*url)) : std::nullopt;
  return "PendingFirmwareUpdate(url=" + text_repr(shown_url) + ", due_date=" + text_repr(due_date) +
         ", retries=" + number_repr(retries) + ", retry_interval=" + number_repr(retry_interval) +
         ")";
}

PendingFirmwareUpdateHandler::PendingFirmwareUpdateHandler(
    std::optional<std::string_view> redis_persistent_sock)
    : _ri(redis_persistent_sock && !redis_persistent_sock->empty() ? *redis_persistent_sock
                                                                   : REDIS_PERSISTENT_SOCK) {}

void PendingFirmwareUpdateHandler::set_firmware_update(
    std::string url, std::string due_date, std::optional<std::int64_t> retries,
    std::optional<std::int64_t> retry_interval) const {
  const std::string text = serialize_firmware_update({.url = std::move(url),
                                                      .due_date = std::move(due_date),
                                                      .retries = retries,
                                                      .retry_interval = retry_interval});
  _ri.client().command({"SET", ocpp_pending_firmware_update_key, text});
}

void PendingFirmwareUpdateHandler::clear_firmware_update() const {
  _ri.client().command({"DEL", ocpp_pending_firmware_update_key});
}

bool PendingFirmwareUpdateHandler::clear_firmware_update(std::string_view stored_text) const {
  return _ri.client()
             .command(
                 {"EVAL", COMPARE_AND_DELETE, "1", ocpp_pending_firmware_update_key, stored_text})
             ->integer == 1;
}

std::optional<std::string> PendingFirmwareUpdateHandler::get_stored_text() const {
  std::optional<std::string> text = redis_utils::reply_text(
      _ri.client().command({"GET", ocpp_pending_firmware_update_key}).get());
  if (text && text->empty()) {
    return std::nullopt;
  }
  return text;
}

std::optional<PendingFirmwareUpdate> PendingFirmwareUpdateHandler::get_firmware_update() const {
  const std::optional<std::string> text = get_stored_text();
  if (!text) {
    return std::nullopt;
  }
  return deserialize_firmware_update(*text);
}

PendingFirmwareUpdate PendingFirmwareUpdateHandler::deserialize_firmware_update(
    std::string_view firmware_update) {
  const Json object = toolbox::parse_json(firmware_update);
  if (!object.is_object()) {
    throw dcf::TypeError("PendingFirmwareUpdate is stored as a JSON object, not " +
                         toolbox::dump_json(object));
  }
  return {.url = text_member(object, "url"),
          .due_date = text_member(object, "due_date"),
          .retries = integer_member(object, "retries"),
          .retry_interval = integer_member(object, "retry_interval")};
}

std::string PendingFirmwareUpdateHandler::serialize_firmware_update(
    const PendingFirmwareUpdate& firmware_update) {
  Json object = Json::object();
  object["url"] = json_or_null(firmware_update.url);
  object["due_date"] = json_or_null(firmware_update.due_date);
  object["retries"] = json_or_null(firmware_update.retries);
  object["retry_interval"] = json_or_null(firmware_update.retry_interval);
  return toolbox::dump_json(object);
}

}  // namespace dcf::ocpp16
