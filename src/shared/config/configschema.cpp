#include "config/configschema.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "config/schema/validators.hpp"
#include "toolbox/misc/network.hpp"

namespace dcf::config::configschema {

using schema::Context;
using schema::Json;
using schema::Schema;
using schema::ValidationError;

schema::Field::Validator wpa_pass_phrase(bool allow_empty) {
  const std::string message =
      std::string(
          "A WPA pass phrase is 8 to 63 printable ASCII characters or 64 hexadecimal "
          "digits") +
      (allow_empty ? ", or empty." : ".");
  return [allow_empty, message](const Json& value, const Context&) {
    const std::string& text = value.get_ref<const std::string&>();
    const auto all = [&](auto test) {
      return std::all_of(text.begin(), text.end(), [&](char c) { return test(uint8_t(c)); });
    };
    const bool pass_phrase = text.size() >= 8 && text.size() <= 63 &&
                             all([](uint8_t c) { return c >= 0x20 && c <= 0x7E; });
    const bool key = text.size() == 64 && all([](uint8_t c) { return std::isxdigit(c) != 0; });
    if (!pass_phrase && !key && !(allow_empty && text.empty())) {
      throw ValidationError(message);
    }
  };
}

bool is_host_name(std::string_view host) {
  if (host.empty() || host.size() > 253) {
    return false;
  }
  const auto label_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  };
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = host.find('.', start);
    const std::string_view label =
        host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-' ||
        !std::all_of(label.begin(), label.end(), label_char)) {
      return false;
    }
    if (dot == std::string_view::npos) {
      return true;
    }
    start = dot + 1;
  }
}

schema::Field::Validator host_name() {
  return [](const Json& value, const Context&) {
    if (!is_host_name(value.get_ref<const std::string&>())) {
      throw ValidationError("Not a valid host name or IPv4 address.");
    }
  };
}

void validate_different_values(const Json& data, const Context&) {
  std::vector<const Json*> seen;
  for (const auto& value : data) {
    if (value.is_null()) {
      continue;
    }
    for (const Json* other : seen) {
      if (*other == value) {
        throw ValidationError("Phases can only be mapped once");
      }
    }
    seen.push_back(&value);
  }
}

const Schema& manual_apn_schema() {
  static const Schema s({schema::string("manual_apn").required()});
  return s;
}

namespace {

constexpr std::string_view STATIC_MODE_ON = "1";
constexpr std::string_view NOT_AN_ADDRESS = "Not a dotted IPv4 address.";

// "1" is static; "0" and the empty text (the default) are automatic addressing.
void validate_static_mode(const Json& value, const Context&) {
  const std::string& mode = value.get_ref<const std::string&>();
  if (mode != STATIC_MODE_ON && mode != "0" && !mode.empty()) {
    throw ValidationError("The static mode is \"1\" (static) or \"0\" or empty (automatic).");
  }
}

const std::string& text_field(const Json& data, const char* name) {
  return data.at(name).get_ref<const std::string&>();
}

// A rule of the static settings that applies only when the static mode is on.
Schema::RecordValidator when_static(std::function<void(const Json&)> rule) {
  return [rule = std::move(rule)](const Json& data, const Context&) {
    if (text_field(data, "static_mode") == STATIC_MODE_ON) {
      rule(data);
    }
  };
}

// Every address field holds a dotted address, in either mode, since it is stored either way:
// in the static mode each one that it needs, in the automatic mode each one that is not empty.
Schema::RecordValidator dotted_address(const char* name, bool may_be_empty = false) {
  return [name, may_be_empty](const Json& data, const Context&) {
    const bool needed = text_field(data, "static_mode") == STATIC_MODE_ON && !may_be_empty;
    const std::string& text = text_field(data, name);
    if (!(text.empty() && !needed) && !toolbox::dotted_ipv4(text)) {
      throw ValidationError(NOT_AN_ADDRESS, name);
    }
  };
}

// A mask that selects a network: contiguous one bits, at least one.
std::optional<int> network_prefix(const std::string& mask) {
  const std::optional<int> prefix = toolbox::dotted_netmask_prefix(mask);
  return prefix && *prefix > 0 ? prefix : std::nullopt;
}

// The mask selects a network in the static mode; in the automatic mode it is a dotted address
// when it is not empty, as the other fields.
void validate_netmask(const Json& data, const Context&) {
  const std::string& mask = text_field(data, "mask");
  if (text_field(data, "static_mode") == STATIC_MODE_ON) {
    if (!network_prefix(mask)) {
      throw ValidationError("Not a contiguous IPv4 netmask.", "mask");
    }
  } else if (!mask.empty() && !toolbox::dotted_ipv4(mask)) {
    throw ValidationError(NOT_AN_ADDRESS, "mask");
  }
}

// Why `address` can be no host's address of its own, or none. With a network `prefix`, also
// the network's own and its broadcast address (a /31 or /32 has neither).
std::optional<std::string_view> unusable_address(uint32_t address, std::optional<int> prefix) {
  if (address == 0) {
    return "Not a usable address: 0.0.0.0 is the unspecified address.";
  }
  if ((address >> 24) == 127) {
    return "Not a usable address: a loopback address.";
  }
  if ((address >> 28) == 0xe) {
    return "Not a usable address: a multicast address.";
  }
  if (address == ~uint32_t{0}) {
    return "Not a usable address: the broadcast address.";
  }
  if (prefix && *prefix <= 30) {
    const uint32_t host = ~(~uint32_t{0} << (32 - *prefix));
    if ((address & host) == 0) {
      return "Not a usable address: the network's own address.";
    }
    if ((address & host) == host) {
      return "Not a usable address: the network's broadcast address.";
    }
  }
  return std::nullopt;
}

void throw_if_unusable(const char* name, uint32_t address, std::optional<int> prefix) {
  if (auto fault = unusable_address(address, prefix)) {
    throw ValidationError(std::string(*fault), name);
  }
}

// The address is a host of the subnet that the mask gives.
void validate_host_address(const Json& data) {
  if (const auto address = toolbox::dotted_ipv4(text_field(data, "static_ip"))) {
    throw_if_unusable("static_ip", *address, network_prefix(text_field(data, "mask")));
  }
}

// So is the gateway: another host of the address's subnet.
void validate_gateway(const Json& data) {
  const auto address = toolbox::dotted_ipv4(text_field(data, "static_ip"));
  const auto gateway = toolbox::dotted_ipv4(text_field(data, "gateway"));
  const auto prefix = network_prefix(text_field(data, "mask"));
  if (!gateway) {
    return;  // refused by the field's address rule
  }
  throw_if_unusable("gateway", *gateway, std::nullopt);
  if (!address || !prefix) {
    return;  // refused by the rules of those fields
  }
  const uint32_t mask = ~uint32_t{0} << (32 - *prefix);
  if ((*address & mask) != (*gateway & mask)) {
    throw ValidationError("The gateway is not in the subnet of the address.", "gateway");
  }
  throw_if_unusable("gateway", *gateway, prefix);
  if (*gateway == *address) {
    throw ValidationError("The gateway is the station's own address.", "gateway");
  }
}

// A name server may lie outside the subnet, and on the station itself (a loopback address).
Schema::RecordValidator name_server(const char* name) {
  return when_static([name](const Json& data) {
    const auto address = toolbox::dotted_ipv4(text_field(data, name));
    if (address && (*address >> 24) != 127) {
      throw_if_unusable(name, *address, std::nullopt);
    }
  });
}

}  // namespace

const Schema& wifi_static_properties_schema() {
  static const Schema s = [] {
    const auto text = [](const char* name) {
      return schema::string(name).required().validate(
          schema::length(std::nullopt, ADDRESS_TEXT_CAP));
    };
    std::vector<schema::Field> fields;
    fields.push_back(text("static_mode").validate(validate_static_mode));
    for (const char* name : {"static_ip", "gateway", "mask", "dns_1", "dns_2"}) {
      fields.push_back(text(name));
    }
    return Schema(std::move(fields),
                  {.schema_validators = {
                       dotted_address("static_ip"), dotted_address("gateway"), validate_netmask,
                       dotted_address("dns_1"), dotted_address("dns_2", true),
                       when_static(validate_host_address), when_static(validate_gateway),
                       name_server("dns_1"), name_server("dns_2")}});
  }();
  return s;
}

const Schema& wifi_schema() {
  static const Schema s(
      {schema::string("ssid").required(), schema::string("wifisecret").required()});
  return s;
}

const Schema& phase_map_schema_fields() {
  static const Schema s({schema::integer("L1").required().validate(schema::range(1, 3)),
                         schema::integer("L2").allow_none().validate(schema::range(1, 3)),
                         schema::integer("L3").allow_none().validate(schema::range(1, 3))},
                        {.schema_validators = {validate_different_values}});
  return s;
}

const Schema& phase_map_schema() {
  static const Schema s({schema::nested("phase_map", phase_map_schema_fields()).required()});
  return s;
}

const Schema& access_point_password_schema() {
  static const Schema s(
      {schema::string("access_point_pass").required().validate(wpa_pass_phrase(false))});
  return s;
}

const Schema& language_schema() {
  static const Schema s({schema::string("language").required()});
  return s;
}

const Schema& user_schema() {
  static const Schema s(
      {schema::string("credential_user").required().validate(schema::length(4, std::nullopt)),
       schema::string("credential_password").required().validate(schema::length(8, 64))});
  return s;
}

Schema timezone_schema(TimezoneCheck timezone_exists) {
  auto validate_timezone = [check = std::move(timezone_exists)](const Json& value,
                                                                const Context& ctx) {
    if (value.is_null()) {
      return;
    }
    const auto& name = value.get_ref<const std::string&>();
    const std::optional<bool> listed = check(name);
    if (!listed.value_or(!ctx.external_load)) {
      throw ValidationError("Invalid timezone: " + name);
    }
  };
  return Schema({schema::string("timezone")
                     .allow_none()
                     .validate(schema::length(std::nullopt, ADDRESS_TEXT_CAP))},
                {.field_validators = {{"timezone", std::move(validate_timezone)}}});
}

}  // namespace dcf::config::configschema
