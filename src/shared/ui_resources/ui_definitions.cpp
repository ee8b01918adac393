#include "ui_resources/ui_definitions.hpp"

#include <exception>
#include <string>

namespace dcf::ui_resources {

Json collect_field_values(std::span<const webserver::UiField> fields, std::optional<int> arg) {
  Json values = Json::object();
  for (const webserver::UiField& record : fields) {
    const webserver::BaseHTMLElement& field = webserver::base_of(record);
    const auto* plain = std::get_if<webserver::FieldGetter>(&field.getter);
    const auto* per_connector = std::get_if<webserver::ConnectorFieldGetter>(&field.getter);
    if ((plain == nullptr || !*plain) && (per_connector == nullptr || !*per_connector)) {
      continue;
    }
    try {
      values[field.id] = plain != nullptr ? (*plain)() : (*per_connector)(arg);
    } catch (const std::exception& e) {
      values[field.id] = std::string("Error: ") + e.what();
    }
  }
  return values;
}

}  // namespace dcf::ui_resources
