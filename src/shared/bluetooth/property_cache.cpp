#include "bluetooth/property_cache.hpp"

#include "log/log_handler.hpp"
#include "toolbox/repr.hpp"

namespace dcf::bluetooth {

using toolbox::Json;

ESP32Mock::ESP32Mock()
    : _log(dcf::log::LogHandler::instance().get_logger("ESP32Mock")), _esp32_mock(Json::object()) {
  _log.info("ESP32Mock created!");
}

Json ESP32Mock::get_mock_data() const {
  Json copy;
  {
    std::lock_guard lock(_mutex);
    copy = _esp32_mock;
  }
  _log.info("get_mock_data| " + toolbox::py_repr(copy));
  return copy;
}

bool ESP32Mock::is_property_set(std::string_view pty) const {
  std::lock_guard lock(_mutex);
  return _esp32_mock.contains(pty);
}

std::optional<Json> ESP32Mock::get_value(std::string_view pty) const {
  std::optional<Json> value;
  std::string map_text;
  {
    std::lock_guard lock(_mutex);
    map_text = toolbox::py_repr(_esp32_mock);
    const auto it = _esp32_mock.find(pty);
    if (it != _esp32_mock.end()) {
      value = *it;
    }
  }
  _log.info("get_value: self._esp32_mock is " + map_text);
  if (value) {
    _log.info("Property " + std::string(pty) + " in ESP32Mock we return " +
              toolbox::py_str(*value));
  } else {
    _log.info("Property " + std::string(pty) + " not in ESP32Mock we return None");
  }
  return value;
}

void ESP32Mock::set_property(std::string_view pty, const Json& value) {
  const std::string name(pty);
  const std::string shown = toolbox::py_str(value);
  _log.info("set_property " + name + " with value " + shown);
  bool existed = false;
  {
    std::lock_guard lock(_mutex);
    existed = _esp32_mock.contains(name);
    if (!existed && _esp32_mock.size() >= MAX_NAMES) {
      _esp32_mock.erase(_esp32_mock.begin());
    }
    _esp32_mock[name] = value;
  }
  if (existed) {
    _log.info("Poniendo propiedad " + name + " con valor " + shown);
  } else {
    _log.info("Creamos propiedad " + name + " con valor " + shown + ".");
  }
}

}  // namespace dcf::bluetooth
