#pragma once

#include <concepts>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "toolbox/json.hpp"

// The fixed settings of the program per environment: file and folder locations, Redis sockets,
// log limits, web server settings, EVSE limits, watchdog settings and factory-data tags.
// The environment in force is named by the process environment variable "environment"
// ("production" when unset), read once per process on first use. The two secrets of the table
// (secret_key, master_user.password) come from the installation settings file, also read once
// (see installation_settings.hpp); they are empty texts when that file cannot be read.
namespace dcf::utils {

// The table of constants of the base environment, built on construction: one entry per
// constant, keyed by name in ascending byte order; nested tables keep their own order.
class BaseConfig {
 public:
  BaseConfig();
  const toolbox::Json& cfg() const { return _cfg; }

 protected:
  toolbox::Json _cfg;
};

class Development : public BaseConfig {};

class Emulator : public BaseConfig {};

// Production environment configurations: a shorter log line and a smaller rotated-log folder.
class Production : public BaseConfig {
 public:
  Production();
};

// The environment name read from "environment" when the constants were loaded.
const std::string& loaded_environment();

// A new table of the environment `env` ("production", "development" or "emulator", exact case;
// default: the loaded environment). Any other name throws dcf::KeyError carrying it.
toolbox::Json get_constant_dict(const std::optional<std::string>& env = std::nullopt);

// The value reached by following `keys` from the table of the environment in force; no key
// gives the whole table. A missing key throws dcf::KeyError carrying that key; a key after a
// value that is not a table throws dcf::TypeError.
toolbox::Json get_constant(std::initializer_list<std::string_view> keys = {});

template <typename... Keys>
requires(sizeof...(Keys) > 0 && (std::convertible_to<const Keys&, std::string_view> &&
                                 ...)) toolbox::Json get_constant(const Keys&... keys) {
  return get_constant({std::string_view(keys)...});
}

}  // namespace dcf::utils
