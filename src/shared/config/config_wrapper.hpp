#pragma once

#include <string>
#include <string_view>

#include "config/property_table.hpp"
#include "log/logger.hpp"
#include "redis_utils/redis_interface.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/ini_reader.hpp"

namespace dcf::config {

// A write that does not fit the property table.
class ConfigError : public dcf::Error {
 public:
  using dcf::Error::Error;
};

// Access to the properties of one key namespace on one Redis server. Keys are
// "<namespace>:<section>[<conn_id>].<pty>"; every write through set_config is announced on the
// server's "cfg_change" channel. Holds no state that changes: any thread may use it.
class ConfigWrapper {
 public:
  // `pty_data` (the property table of this type) and `redis_interface` must outlive the wrapper.
  ConfigWrapper(std::string namespace_, const Json& pty_data,
                const redis_utils::RedisInterface& redis_interface);

  // The key of a section text (which already carries the connector id where one belongs).
  std::string _get_pty_fullname(std::string_view section, std::string_view pty) const;

  // The stored value decoded, else the table default (with a warning), else null.
  Json get_config(std::string_view section, std::string_view pty, ConnId conn_id = {}) const;
  // The stored value decoded; null when none is stored.
  Json get_stored(std::string_view section, std::string_view pty, ConnId conn_id = {}) const;
  // The stored text as it stands, not decoded; null when none is stored.
  Json get_stored_text(std::string_view section, std::string_view pty, ConnId conn_id = {}) const;
  // Checks the write against the table (ConfigError), stores the value and publishes the change
  // notice {"section", "pty", "value", "conn_id"}. A user setting that is the set-up password is
  // stored and announced as its hash (password_hash.hpp).
  void set_config(std::string_view section, std::string_view pty, const Json& value,
                  ConnId conn_id = {}) const;
  // Stores every option of every section of the document as its text; announces nothing.
  void populate_redis_cfg(const toolbox::IniReader& parser) const;
  // Section text -> property name -> stored text (null for a key gone meanwhile), in key order.
  Json get_configuration() const;
  // Logs the nested configuration, with password and token values masked.
  void print_cfg() const;

  const std::string& name_space() const { return _namespace; }

 private:
  log::Logger& _logger;
  std::string _namespace;
  const Json& _pty_data;
  const redis_utils::RedisInterface& _ri;
};

}  // namespace dcf::config
