#pragma once

#include <algorithm>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "ocpp/v16/record.hpp"
#include "toolbox/json.hpp"

namespace dcf::ocpp::v16 {

// The record of a received request as its handler receives it: built by field name from the
// request's snake_case payload. Entries the record has no field for are left out, since later
// versions of the protocol may add fields; a required field without an entry fails as
// from_field_dict fails, and so does a payload that is no object.
template <VocabularyRecord R>
R request_from_payload(std::type_identity<R>, const toolbox::Json& snake_case_payload) {
  const auto is_field = [](std::string_view name) {
    return std::apply([&](const auto&... field) { return ((field.name == name) || ...); },
                      RecordInfo<R>::FIELDS);
  };
  if (!snake_case_payload.is_object() ||
      std::all_of(snake_case_payload.items().begin(), snake_case_payload.items().end(),
                  [&](const auto& entry) { return is_field(entry.key()); })) {
    return R::from_field_dict(snake_case_payload);
  }
  toolbox::Json known = toolbox::Json::object();
  const auto keep = [&](std::string_view name) {
    const auto entry = snake_case_payload.find(name);
    if (entry != snake_case_payload.end()) {
      known[std::string(name)] = *entry;
    }
  };
  std::apply([&](const auto&... field) { (keep(field.name), ...); }, RecordInfo<R>::FIELDS);
  return R::from_field_dict(known);
}

// Found next to the records of both families.
namespace call {
using v16::request_from_payload;
}  // namespace call
namespace call_result {
using v16::request_from_payload;
}  // namespace call_result

}  // namespace dcf::ocpp::v16
