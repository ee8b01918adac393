#include "config/stored_form.hpp"

#include "config/handler.hpp"
#include "toolbox/codec.hpp"

namespace dcf::config {

toolbox::Json checked_form(const schema::Field* field, const std::string& text) {
  if (field != nullptr && field->kind() == schema::Kind::String &&
      !(field->allows_none() && text == "null")) {
    return toolbox::Json(text);
  }
  return toolbox::convert_str_to_type(text);
}

void check_stored_value(std::string_view pty, const toolbox::Json& value) {
  const schema::Schema* pty_schema = ConfigHandler::get_pty_schema(pty);
  if (pty_schema == nullptr) {
    return;
  }
  const std::string name(pty);
  toolbox::Json record = toolbox::Json::object();
  record[name] = checked_form(pty_schema->find_field(name), toolbox::convert_type_to_str(value));
  (void)pty_schema->load(record, {.external_load = false});
}

}  // namespace dcf::config
