// ConfigHandler: filling the three namespaces at start-up.
#include <cctype>

#include "config/cfg.hpp"
#include "config/handler.hpp"
#include "config/password_hash.hpp"
#include "config/secret_mask.hpp"
#include "config/stored_form.hpp"
#include "log/mask.hpp"
#include "toolbox/codec.hpp"
#include "toolbox/repr.hpp"

namespace dcf::config {

namespace {

constexpr PtyType ALL_TYPES[] = {PtyType::CFG, PtyType::STATIC, PtyType::DYNAMIC};

// The table section of a working-configuration section: trailing digits dropped, the first
// character always kept ("BASIC12" -> "BASIC", "7" -> "7").
std::string_view base_section(std::string_view section) {
  std::size_t end = section.size();
  while (end > 1 && std::isdigit(static_cast<unsigned char>(section[end - 1])) != 0) {
    --end;
  }
  return section.substr(0, end);
}

const Json* table_section(const Json& config_data, std::string_view section) {
  auto it = config_data.find(section);
  return it == config_data.end() || !it->is_object() ? nullptr : &*it;
}

// An entry's default as text; an entry without one has the empty text.
std::string default_text(const Json& entry) {
  auto it = entry.is_object() ? entry.find("default") : entry.end();
  return it == entry.end() ? std::string() : toolbox::convert_type_to_str(*it);
}

const Json& default_value(const Json& entry) {
  static const Json EMPTY = "";
  auto it = entry.is_object() ? entry.find("default") : entry.end();
  return it == entry.end() ? EMPTY : *it;
}

std::string shown(std::string_view pty, std::string_view text) {
  return is_secret_property(pty) ? std::string(log::kSecretMask) : std::string(text);
}

// Stores a text so that it reads back unchanged: a resolving configuration would take a "%" in
// a default for the start of a reference.
void put(toolbox::IniReader& parser, bool resolves, const std::string& section,
         const std::string& option, const std::string& text) {
  if (!resolves || text.find('%') == std::string::npos) {
    parser.set(section, option, text);
    return;
  }
  std::string escaped;
  escaped.reserve(text.size() + 2);
  for (char c : text) {
    escaped += c;
    if (c == '%') {
      escaped += '%';
    }
  }
  parser.set(section, option, std::move(escaped));
}

}  // namespace

void ConfigHandler::initialize() {
  _populate_static();
  get_config_wrapper(PtyType::STATIC).print_cfg();

  WorkingConfig settings = _load_config();
  _set_default_values(settings, table_of(PtyType::CFG));
  _hash_clear_passwords(settings);
  ConfigWrapper& cfg_cw = get_config_wrapper(PtyType::CFG);
  cfg_cw.populate_redis_cfg(settings.parser);
  cfg_cw.print_cfg();

  _populate_dynamic();
  get_config_wrapper(PtyType::DYNAMIC).print_cfg();
  _watch_volatile_server();
}

void ConfigHandler::_populate_static() {
  WorkingConfig statics = _load_static_config();
  _set_default_values(statics, table_of(PtyType::STATIC));
  get_config_wrapper(PtyType::STATIC).populate_redis_cfg(statics.parser);
}

void ConfigHandler::_populate_dynamic() {
  WorkingConfig runtime{toolbox::IniReader({.interpolation = false}), std::string(DYNAMIC_CFG_NS),
                        false};
  _set_default_values(runtime, table_of(PtyType::DYNAMIC));
  get_config_wrapper(PtyType::DYNAMIC).populate_redis_cfg(runtime.parser);
}

ConfigHandler::WorkingConfig ConfigHandler::_load_static_config() {
  const std::string path = _static_cfg_path.value_or(std::string());
  _logger.info("Loading static config file: " + path);
  WorkingConfig statics{toolbox::IniReader(), std::string(STATIC_CFG_NS), true};
  statics.parser.read(path);
  _delete_deprecated_properties(statics, table_of(PtyType::STATIC));
  _validate(statics, table_of(PtyType::STATIC));
  return statics;
}

ConfigHandler::WorkingConfig ConfigHandler::_load_config() {
  _logger.info("Loading configuration from redis persistent DB");
  WorkingConfig settings{toolbox::IniReader({.interpolation = false}), std::string(CFG_NS), false};
  const Json stored = get_config_wrapper(PtyType::CFG).get_configuration();
  for (auto section = stored.begin(); section != stored.end(); ++section) {
    if (!settings.parser.has_section(section.key())) {
      settings.parser.add_section(section.key());
    }
    for (auto option = section->begin(); option != section->end(); ++option) {
      if (option->is_string()) {  // null: the key went away while it was read
        settings.parser.set(section.key(), option.key(), option->get<std::string>());
      }
    }
  }
  _delete_deprecated_properties(settings, table_of(PtyType::CFG));
  _validate(settings, table_of(PtyType::CFG));
  return settings;
}

void ConfigHandler::_delete_deprecated_properties(WorkingConfig& config_parser,
                                                  const Json& config_data) {
  toolbox::IniReader& parser = config_parser.parser;
  for (const std::string& section : parser.sections()) {
    const Json* allowed = table_section(config_data, base_section(section));
    for (const std::string& option : parser.options(section)) {
      if (config_parser.resolves) {
        (void)parser.get(section, option);  // a value that cannot be resolved stops the start
      }
      if (allowed == nullptr || !allowed->contains(option)) {
        parser.remove_option(section, option);
        _logger.warning("Removing " + option + " from " + section);
      }
    }
    if (parser.options(section).empty()) {
      _logger.warning("Removing section " + section + " since it has no items!");
      parser.remove_section(section);
    }
  }
}

void ConfigHandler::_validate(WorkingConfig& config_parser, const Json& config_data) {
  toolbox::IniReader& parser = config_parser.parser;
  const PropertyDict& dict = _calculate_property_dict(ALL_TYPES);
  const schema::Context store_form{.external_load = false};
  for (const std::string& section : parser.sections()) {
    for (const std::string& option : parser.options(section)) {
      const schema::Schema* schema = get_pty_schema(option);
      if (schema == nullptr) {
        continue;
      }
      const std::string value = parser.get(section, option);
      if (is_hashed_property(option) && is_password_hash(value)) {
        continue;  // checked in the clear before it was hashed
      }
      const PropertyInfo* info = dict.find(option);
      if (info == nullptr) {
        _logger.warning("Property '" + option + "' does not exist");
        continue;
      }
      // The default of the table being loaded, under the section's own table section; the
      // dictionary's entry may belong to another table that holds the same name.
      const Json* own = find_entry(config_data, base_section(section), option);
      const std::string reset = default_text(own != nullptr ? *own : *info->entry);
      // The table's default stands: resetting it would change nothing (the installation's login
      // password may be shorter than the rule for new ones).
      if (value == reset) {
        continue;
      }
      Json record = Json::object();
      record[option] = checked_form(schema->find_field(option), value);
      try {
        (void)schema->load(record, store_form);
      } catch (const schema::ValidationError& e) {
        _logger.error("Error dumping schema with pty: " + option +
                      ", value: " + shown(option, value) + ". Setting to default value: '" +
                      shown(option, reset) + "'. " + e.what());
        put(parser, config_parser.resolves, section, option, reset);
      }
    }
  }
}

void ConfigHandler::_hash_clear_passwords(WorkingConfig& config_parser) {
  toolbox::IniReader& parser = config_parser.parser;
  for (const std::string& section : parser.sections()) {
    for (const std::string& option : parser.options(section)) {
      if (!is_hashed_property(option)) {
        continue;
      }
      // A default just filled in, or the plain text an older release stored.
      const std::string value = parser.get(section, option);
      if (!is_password_hash(value)) {
        put(parser, config_parser.resolves, section, option, hash_password(value));
      }
    }
  }
}

void ConfigHandler::_set_default_values(WorkingConfig& config_parser, const Json& config_data) {
  toolbox::IniReader& parser = config_parser.parser;
  _logger.info("Setting default values to " + config_parser.name);
  const int n_connectors = _n_connectors.value_or(0);
  auto ensure_section = [&](const std::string& section) {
    if (!parser.has_section(section)) {
      _logger.warning("Config didn't have section " + section + ". Creating section " + section);
      parser.add_section(section);
    }
  };
  auto ensure_option = [&](const std::string& section, const std::string& pty, const Json& entry) {
    if (parser.has_option(section, pty)) {
      return;
    }
    _logger.warning("Property " + pty + " missing in section " + section +
                    ". Setting default value: " + loggable_value(pty, default_value(entry)));
    put(parser, config_parser.resolves, section, pty, default_text(entry));
  };
  for (auto section = config_data.begin(); section != config_data.end(); ++section) {
    ensure_section(section.key());
    for (auto entry = section->begin(); entry != section->end(); ++entry) {
      if (flag_is_set(*entry, "common")) {
        ensure_option(section.key(), entry.key(), *entry);
        continue;
      }
      for (int conn_id = 0; conn_id < n_connectors; ++conn_id) {
        const std::string connector_section = section.key() + std::to_string(conn_id);
        ensure_section(connector_section);
        ensure_option(connector_section, entry.key(), *entry);
      }
    }
  }
}

}  // namespace dcf::config
