#pragma once

#include <optional>
#include <span>

#include "toolbox/json.hpp"
#include "webserver/types.hpp"

namespace dcf::ui_resources {

using toolbox::Json;

// Field id -> current value for every field of `fields` that has a getter, in list order; a
// getter for one connector gets `arg`. A getter that fails puts "Error: " and the error's text
// in its field's place, and the others go on.
Json collect_field_values(std::span<const webserver::UiField> fields,
                          std::optional<int> arg = std::nullopt);

}  // namespace dcf::ui_resources
