#include "webserver/blueprints/setup_tabs/rfid.hpp"

#include <cstdint>
#include <memory>

#include "api/command_registry.hpp"
#include "config/schema/validators.hpp"
#include "rfid/card_entry.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/text.hpp"
#include "webserver/blueprints/setup_tabs/route_convention.hpp"

namespace dcf::webserver::blueprints::setup_tabs {

namespace schema = config::schema;
using toolbox::Json;

namespace {

constexpr std::int64_t kMinGain = 0;
constexpr std::int64_t kMaxGain = 7;

// Every underscore becomes one blank; nothing else changes.
std::string underscores_to_blanks(std::string name) {
  for (char& c : name) {
    if (c == '_') {
      c = ' ';
    }
  }
  return name;
}

// The gain text as a whole number of the reader's range, refused like a schema's field.
std::int64_t antenna_gain_of(const std::string& text) {
  std::int64_t gain = 0;
  try {
    gain = toolbox::parse_int(text);
  } catch (const dcf::ValueError&) {
    throw schema::ValidationError(Json{{"antenna_gain", Json::array({"Not a valid integer."})}});
  }
  try {
    schema::range(kMinGain, kMaxGain)(gain, {});
  } catch (const schema::ValidationError& e) {
    throw schema::ValidationError(Json{{"antenna_gain", e.messages()}});
  }
  return gain;
}

}  // namespace

const schema::Schema& rfid_enabled_schema() {
  static const schema::Schema s({schema::boolean("rfid_enable").required()});
  return s;
}

const schema::Schema& rfid_antenna_gain_schema() {
  static const schema::Schema s({schema::string("antenna_gain").required()});
  return s;
}

const schema::Schema& rfid_register_schema() {
  static const schema::Schema s(
      {schema::string("rfid_register_tag").required().validate(rfid::card_name_rule())});
  return s;
}

const schema::Schema& rfid_add_schema() {
  static const schema::Schema s(
      {schema::string("tag_name").required().validate(rfid::card_name_rule()),
       schema::string("tag_id").required().validate(rfid::card_id_rule())});
  return s;
}

void register_shared_rfid_routes(framework::Blueprint& bp, const std::string& rfid_enable_section,
                                 const api::ChargeboxApi* api) {
  add_action_route(
      bp, "/rfid/register", "register",
      body_action_view(rfid_register_schema(),
                       [](const Json& valid, framework::Request&) {
                         return std::make_unique<api::RegisterRfidCommand>(
                             underscores_to_blanks(valid.at("rfid_register_tag")));
                       },
                       "Sent register command successfully!", api, {{"tag", "rfid_register_tag"}}));
  add_action_route(bp, "/rfid/enable", "enable",
                   body_action_view(
                       rfid_enabled_schema(),
                       [rfid_enable_section](const Json& valid, framework::Request&) {
                         return std::make_unique<api::SetConfigCommand>(
                             rfid_enable_section, "rfid_enable",
                             as_switch(valid.at("rfid_enable")));
                       },
                       "Rfid enable call successful!", api));
  add_action_route(bp, "/rfid/add", "add",
                   body_action_view(
                       rfid_add_schema(),
                       [](const Json& valid, framework::Request&) {
                         return std::make_unique<api::AddRfidTagCommand>(
                             valid.at("tag_name").get<std::string>(),
                             valid.at("tag_id").get<std::string>());
                       },
                       "Added RFID card successfully!", api));
  // No body is read: the code comes from the path, URL-decoded.
  add_action_route(bp, "/rfid/delete/<rfid_tag>", "delete_rfid_tag",
                   action_view(
                       [](framework::Request& request) {
                         const std::string id =
                             std::get<std::string>(request.view_args().at("rfid_tag"));
                         try {
                           rfid::card_id_rule()(Json(id), {});
                         } catch (const schema::ValidationError& e) {
                           throw schema::ValidationError(Json{{"rfid_tag", e.messages()}});
                         }
                         return std::make_unique<api::DeleteRfidTagCommand>(id);
                       },
                       "Deleted RFID successfully!", api));
  add_action_route(
      bp, "/rfid/rfid_autocalibrate", "rfid_autocalibrate",
      action_view(
          [](framework::Request&) { return std::make_unique<api::AutocalibrateRFIDReader>(); },
          "Autocalibrate sent successfully!", api));
  add_action_route(bp, "/rfid/antenna_gain", "antenna_gain",
                   body_action_view(
                       rfid_antenna_gain_schema(),
                       [](const Json& valid, framework::Request&) {
                         return std::make_unique<api::SetConfigCommand>(
                             "RFID", "antenna_gain",
                             antenna_gain_of(valid.at("antenna_gain").get<std::string>()));
                       },
                       "Changed antenna gain successfully!", api));
}

}  // namespace dcf::webserver::blueprints::setup_tabs
