#include "cloudiot/payload_mask.hpp"

#include <string>

#include "config/secret_mask.hpp"
#include "log/mask.hpp"

namespace dcf::cloudiot {

namespace {

bool names_secret_property(const toolbox::Json& object) {
  const auto property = object.find("property");
  return property != object.end() && property->is_string() &&
         config::is_secret_property(property->get_ref<const std::string&>());
}

}  // namespace

toolbox::Json mask_payload(const toolbox::Json& value) {
  const toolbox::Json mask = std::string(log::kSecretMask);
  if (value.is_string()) {
    return log::mask_secrets(value.get_ref<const std::string&>());
  }
  if (value.is_array()) {
    toolbox::Json out = toolbox::Json::array();
    for (const toolbox::Json& item : value) {
      out.push_back(mask_payload(item));
    }
    return out;
  }
  if (!value.is_object()) {
    return value;
  }
  const bool secret_value = names_secret_property(value);
  toolbox::Json out = toolbox::Json::object();
  for (auto it = value.begin(); it != value.end(); ++it) {
    // "user" is a power meter's account name, as much a credential as its password.
    const bool hidden =
        it.key() == "password" || it.key() == "user" || (secret_value && it.key() == "value");
    out[it.key()] = hidden ? mask : mask_payload(it.value());
  }
  return out;
}

}  // namespace dcf::cloudiot
