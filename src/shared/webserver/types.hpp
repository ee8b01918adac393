#pragma once

#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "toolbox/json.hpp"

namespace dcf::webserver {

using toolbox::Json;

// The current value of a set-up field: read without an argument, or for one connector (null
// when none was asked for).
using FieldGetter = std::function<Json()>;
using ConnectorFieldGetter = std::function<Json(std::optional<int> conn_id)>;

// The base record of every set-up UI field: its identifier and, unless its content is static
// (a button, say), the getter of its current value.
struct BaseHTMLElement {
  std::string id;
  std::variant<std::monostate, FieldGetter, ConnectorFieldGetter> getter;
};

}  // namespace dcf::webserver
