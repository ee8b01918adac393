#include "config/config_wrapper.hpp"

#include <algorithm>
#include <regex>
#include <utility>
#include <vector>

#include "config/cfg.hpp"
#include "config/password_hash.hpp"
#include "config/secret_mask.hpp"
#include "log/log_handler.hpp"

namespace dcf::config {

namespace {

std::string section_text(std::string_view section, ConnId conn_id) {
  std::string text(section);
  if (conn_id) {
    text += std::to_string(*conn_id);
  }
  return text;
}

std::string regex_escape(std::string_view text) {
  static constexpr std::string_view SPECIAL = R"(\^$.|?*+()[]{}-/)";
  std::string out;
  for (char c : text) {
    if (SPECIAL.find(c) != std::string_view::npos) {
      out += '\\';
    }
    out += c;
  }
  return out;
}

void format_nested(const Json& data, int indent, std::string& out, bool& first) {
  const std::string pad(static_cast<std::size_t>(indent) * 4, ' ');
  for (auto it = data.begin(); it != data.end(); ++it) {
    if (!first) {
      out += '\n';
    }
    first = false;
    out += pad;
    out += it.key();
    if (it->is_object()) {
      out += ':';
      if (it->empty()) {
        out += '\n';  // an empty map still adds its (empty) line
      } else {
        format_nested(*it, indent + 1, out, first);
      }
    } else {
      out += ": ";
      out += loggable_value(it.key(), *it);
    }
  }
}

}  // namespace

ConfigWrapper::ConfigWrapper(std::string namespace_, const Json& pty_data,
                             const redis_utils::RedisInterface& redis_interface)
    : _logger(log::LogHandler::instance().get_logger("ConfigWrapper-" + namespace_)),
      _namespace(std::move(namespace_)),
      _pty_data(pty_data),
      _ri(redis_interface) {}

std::string ConfigWrapper::_get_pty_fullname(std::string_view section, std::string_view pty) const {
  std::string key;
  key.reserve(_namespace.size() + section.size() + pty.size() + 2);
  key += _namespace;
  key += ':';
  key += section;
  key += '.';
  key += pty;
  return key;
}

Json ConfigWrapper::get_config(std::string_view section, std::string_view pty,
                               ConnId conn_id) const {
  const std::string key = _get_pty_fullname(section_text(section, conn_id), pty);
  Json value = _ri.get(key, {.silent = true});
  if (!value.is_null()) {
    return value;
  }
  const Json* entry = find_entry(_pty_data, section, pty);
  if (entry != nullptr && entry->is_object()) {
    auto d = entry->find("default");
    if (d != entry->end()) {
      _logger.warning("Config " + key +
                      " doesn't exist. Returning default: " + loggable_value(pty, *d));
      return *d;
    }
  }
  _logger.warning("Config " + key + " doesn't exist and has no default.");
  return Json();
}

Json ConfigWrapper::get_stored(std::string_view section, std::string_view pty,
                               ConnId conn_id) const {
  return _ri.get(_get_pty_fullname(section_text(section, conn_id), pty), {.silent = true});
}

Json ConfigWrapper::get_stored_text(std::string_view section, std::string_view pty,
                                    ConnId conn_id) const {
  return _ri.get(_get_pty_fullname(section_text(section, conn_id), pty),
                 {.silent = true, .conversion = false});
}

void ConfigWrapper::set_config(std::string_view section, std::string_view pty, const Json& value,
                               ConnId conn_id) const {
  if (_logger.is_enabled_for(log::DEBUG)) {
    _logger.debug("Setting config section: " + std::string(section) + ", pty: " + std::string(pty) +
                  ", value: " + loggable_value(pty, value) + ", conn_id: " + conn_id_text(conn_id));
  }
  const Json* entry = find_entry(_pty_data, section, pty);
  if (entry == nullptr) {
    throw ConfigError("Property " + std::string(pty) + " doesn't exist in section " +
                      std::string(section));
  }
  const bool common = flag_is_set(*entry, "common");
  if (common && conn_id) {
    throw ConfigError("Property " + std::string(pty) +
                      " is common and can not be set for conn_id " + conn_id_text(conn_id));
  }
  if (!common && !conn_id) {
    throw ConfigError("Property " + std::string(pty) +
                      " is not common and needs conn_id to be specified");
  }
  // The set-up password is stored, and announced, as its hash only.
  const Json stored = _namespace == CFG_NS ? stored_value(pty, value) : value;
  _ri.set(_get_pty_fullname(section_text(section, common ? ConnId() : conn_id), pty), stored);
  _logger.debug("Publishing configuration changes");
  Json notice = Json::object();
  notice["section"] = section;
  notice["pty"] = pty;
  notice["value"] = stored;
  notice["conn_id"] = conn_id ? Json(*conn_id) : Json();
  _ri.publish(CFG_CHANGE_CHANNEL, notice);
}

void ConfigWrapper::populate_redis_cfg(const toolbox::IniReader& parser) const {
  for (const auto& section : parser.sections()) {
    for (const auto& [name, text] : parser.items(section)) {
      _ri.set(_get_pty_fullname(section, name), Json(text));
    }
  }
}

Json ConfigWrapper::get_configuration() const {
  std::vector<std::string> keys = _ri.keys(_namespace + ":*");
  Json config = Json::object();
  if (keys.empty()) {
    return config;
  }
  std::vector<std::optional<std::string>> values = _ri.mget(keys);
  std::vector<std::size_t> order(keys.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    order[i] = i;
  }
  std::sort(order.begin(), order.end(),
            [&keys](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });

  const std::string pattern = regex_escape(_namespace) + R"(:(.+?)\.(.+?)$)";
  const std::regex re(pattern, std::regex::ECMAScript);
  std::smatch match;
  for (std::size_t i : order) {
    const std::string& key = keys[i];
    if (!std::regex_search(key, match, re, std::regex_constants::match_continuous)) {
      _logger.warning("Key " + key + " did not match regexp " + pattern);
      continue;
    }
    Json& section = config[match[1].str()];
    section[match[2].str()] = values[i] ? Json(*values[i]) : Json();
  }
  return config;
}

void ConfigWrapper::print_cfg() const {
  std::string text = "Configuration:\n";
  bool first = true;
  format_nested(get_configuration(), 1, text, first);
  _logger.info(text);
}

}  // namespace dcf::config
