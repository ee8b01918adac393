#include "src/cloudiot/direct_methods/change_property.hpp"

#include "config/external_pty/external_pty.hpp"
#include "config/schema/field.hpp"
#include "config/schema/schema.hpp"
#include "config/schema/validators.hpp"

namespace dcf::morlan::cloudiot {

using dcf::cloudiot::answer_record;
using toolbox::Json;
namespace schema = dcf::config::schema;

namespace {

// The longest bare property name taken; every name the station knows is far shorter.
constexpr std::size_t MAX_PROPERTY_NAME = 128;

const schema::Schema& change_property_schema() {
  static const schema::Schema SCHEMA({
      schema::string("property").required().validate(schema::length(1, MAX_PROPERTY_NAME)),
      schema::raw("value").required(),
  });
  return SCHEMA;
}

}  // namespace

ChangePropertyMethodHandler::ChangePropertyMethodHandler()
    : DirectMethod("ChangePropertyMethodHandler") {}

Json ChangePropertyMethodHandler::_execute(const Json& payload, int connector_id) {
  // Other members are no concern of this command: only the two it reads are checked.
  const Json loaded = _load_members(change_property_schema(), payload);
  config::ExternalPropertyInterface::instance().set(loaded["property"].get<std::string>(),
                                                    loaded["value"], connector_id);
  return answer_record("OK", 200);
}

}  // namespace dcf::morlan::cloudiot
