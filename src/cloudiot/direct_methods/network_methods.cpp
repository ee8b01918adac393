#include "src/cloudiot/direct_methods/network_methods.hpp"

#include <optional>
#include <string>

#include "config/schema/field.hpp"
#include "config/schema/schema.hpp"
#include "config/schema/validators.hpp"
#include "network/mobile/apn_rule.hpp"
#include "network/network.hpp"
#include "toolbox/truthy.hpp"

namespace dcf::morlan::cloudiot {

using dcf::cloudiot::answer_record;
using toolbox::Json;
namespace schema = dcf::config::schema;

namespace {

// An 802.11 network name is at most 32 bytes.
constexpr std::size_t MAX_SSID_BYTES = 32;
// A WPA pass phrase is at most 63 characters, a raw key 64 hexadecimal digits.
constexpr std::size_t MAX_PASSWORD = 64;

void ssid_bytes(const Json& value, const schema::Context&) {
  if (value.get_ref<const std::string&>().size() > MAX_SSID_BYTES) {
    throw schema::ValidationError("A network name (SSID) is at most 32 bytes.");
  }
}

void apn_rule(const Json& value, const schema::Context&) {
  if (const std::optional<std::string> fault =
          network::mobile::apn_fault(value.get_ref<const std::string&>())) {
    throw schema::ValidationError(*fault);
  }
}

const schema::Schema& change_wifi_schema() {
  static const schema::Schema SCHEMA({
      schema::string("ssid").allow_none().validate(ssid_bytes),
      schema::string("password").allow_none().validate(schema::length(std::nullopt, MAX_PASSWORD)),
      schema::raw("type"),
      schema::string("apn").allow_none().validate(apn_rule),
  });
  return SCHEMA;
}

Json member_or_null(const Json& loaded, const char* name) {
  const auto it = loaded.find(name);
  return it == loaded.end() ? Json() : *it;
}

}  // namespace

ChangeWifiMethodHandler::ChangeWifiMethodHandler() : DirectMethod("ChangeWifiMethodHandler") {}

Json ChangeWifiMethodHandler::_execute(const Json& payload, int /*connector_id*/) {
  const Json loaded = _load_members(change_wifi_schema(), payload);
  network::Network& net = network::Network::instance();
  net.set_new_wifi_config(member_or_null(loaded, "ssid"), member_or_null(loaded, "password"));
  const Json apn = member_or_null(loaded, "apn");
  if (member_or_null(loaded, "type") == "2" && toolbox::truthy(apn)) {
    net.set_new_apn_config(apn.get<std::string>());
  }
  return answer_record("OK", 200);
}

GetWifiListMethodHandler::GetWifiListMethodHandler() : DirectMethod("GetWifiListMethodHandler") {}

Json GetWifiListMethodHandler::_execute(const Json& /*payload*/, int /*connector_id*/) {
  return answer_record(toolbox::dump_json(network::Network::instance().get_dic_ssids()), 200);
}

}  // namespace dcf::morlan::cloudiot
