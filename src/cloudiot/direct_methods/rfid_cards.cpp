#include "src/cloudiot/direct_methods/rfid_cards.hpp"

#include <functional>
#include <string>

#include "config/schema/field.hpp"
#include "config/schema/schema.hpp"
#include "config/schema/validators.hpp"
#include "rfid/card_entry.hpp"
#include "rfid/exceptions.hpp"
#include "rfid/handler.hpp"

namespace dcf::morlan::cloudiot {

using dcf::cloudiot::answer_record;
using toolbox::Json;
namespace schema = dcf::config::schema;

namespace {

// A card id: the reader's longest is 20 digits; the service names anything else by its form.
constexpr std::size_t MAX_TAG_ID = 64;

schema::Field name_field(const char* member) {
  return schema::string(member).required().validate(rfid::card_name_rule());
}

schema::Field id_field(const char* member) {
  return schema::string(member)
      .required()
      .validate(schema::length(std::nullopt, MAX_TAG_ID))
      .validate(rfid::card_id_rule());
}

// {"tag": name, "rfid": id}
const schema::Schema& named_card_schema() {
  static const schema::Schema SCHEMA({name_field("tag"), id_field("rfid")});
  return SCHEMA;
}

// {"tag": name}
const schema::Schema& window_schema() {
  static const schema::Schema SCHEMA({name_field("tag")});
  return SCHEMA;
}

// {"tag": id}
const schema::Schema& card_id_schema() {
  static const schema::Schema SCHEMA({id_field("tag")});
  return SCHEMA;
}

std::string text(const Json& loaded, const char* member) {
  return loaded[member].get<std::string>();
}

// Runs a registration of the service; its refusal of the name or the id (dcf::ValueError, with
// the service's own text) is the caller's fault: 400.
Json registered(const std::function<void()>& registration) {
  try {
    registration();
  } catch (const dcf::ValueError& e) {
    return answer_record(e.what(), 400);
  }
  return answer_record("OK", 200);
}

}  // namespace

AddFullRFIDMethodHandler::AddFullRFIDMethodHandler() : DirectMethod("AddFullRFIDMethodHandler") {}

Json AddFullRFIDMethodHandler::_execute(const Json& payload, int /*connector_id*/) {
  const Json loaded = _load_members(named_card_schema(), payload);
  return registered([&] {
    rfid::RfidHandler::instance().register_rfid_tag_locally(text(loaded, "tag"),
                                                            text(loaded, "rfid"));
  });
}

GetRFIDMethodHandler::GetRFIDMethodHandler() : DirectMethod("GetRFIDMethodHandler") {}

Json GetRFIDMethodHandler::_execute(const Json& /*payload*/, int /*connector_id*/) {
  Json cards = Json::array();
  for (const rfid::RfidTag& tag : rfid::RfidHandler::instance().get_registered_tags()) {
    cards.push_back(Json::array({tag.tag_id, tag.tag_name ? Json(*tag.tag_name) : Json()}));
  }
  return answer_record(std::move(cards), 200);
}

UpdateRFIDMethodHandler::UpdateRFIDMethodHandler() : DirectMethod("UpdateRFIDMethodHandler") {}

Json UpdateRFIDMethodHandler::_execute(const Json& payload, int /*connector_id*/) {
  const Json loaded = _load_members(named_card_schema(), payload);
  const std::string id = text(loaded, "rfid");
  try {
    return registered(
        [&] { rfid::RfidHandler::instance().update_registered_tag(text(loaded, "tag"), id); });
  } catch (const rfid::RfidTagNotFound& e) {
    _log.error(std::string("Could not update rfid tag. ") + e.what());
    return answer_record("Rfid tag " + id + " is not registered", 400);
  }
}

SetRFIDMethodHandler::SetRFIDMethodHandler() : DirectMethod("SetRFIDMethodHandler") {}

Json SetRFIDMethodHandler::_execute(const Json& payload, int /*connector_id*/) {
  const Json loaded = _load_members(window_schema(), payload);
  try {
    return registered([&] {
      rfid::RfidHandler::instance().enable_register_mode(text(loaded, "tag"), true, &_stopping());
    });
  } catch (const rfid::RegistrationTimeout&) {
    return answer_record("User never passed RFID card!", 400);
  }
}

UnsetRFIDMethodHandler::UnsetRFIDMethodHandler() : DirectMethod("UnsetRFIDMethodHandler") {}

Json UnsetRFIDMethodHandler::_execute(const Json& payload, int /*connector_id*/) {
  const Json loaded = _load_members(card_id_schema(), payload);
  try {
    rfid::RfidHandler::instance().unregister_rfid_tag_locally(text(loaded, "tag"));
  } catch (const rfid::RfidTagNotFound& e) {
    _log.error(std::string("Could not unregister rfid tag. ") + e.what());
    return answer_record("Rfid tag was not registered", 400);
  }
  return answer_record("OK", 200);
}

}  // namespace dcf::morlan::cloudiot
