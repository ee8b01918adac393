#include "cloudiot/direct_methods/get_tags.hpp"

#include <array>
#include <optional>
#include <string>

#include "toolbox/tagmap.hpp"

namespace dcf::cloudiot {

using toolbox::Json;

GetTags::GetTags() : DirectMethod("GetTags") {}

Json GetTags::_execute(const Json& /*payload*/, int connector_id) {
  static constexpr std::array<config::PtyType, 1> STATIC_ONLY{config::PtyType::STATIC};
  const Json plain = _ch.get_plain_configuration(connector_id, STATIC_ONLY);
  Json tags = Json::object();
  for (const auto& [name, value] : plain.items()) {
    const std::optional<std::string> tag = toolbox::TagMap::get_tag(name);
    if (!tag) {
      _log.warning("Config '" + name + "' tag not found.");
      continue;
    }
    tags[*tag] = value;
  }
  return answer_record(std::move(tags), 200);
}

}  // namespace dcf::cloudiot
