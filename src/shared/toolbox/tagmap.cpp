#include "toolbox/tagmap.hpp"

namespace dcf::toolbox {

TagMap::Map TagMap::_tag_keyed;
TagMap::Map TagMap::_cfg_keyed;

namespace {

std::optional<std::string> look_up(const std::map<std::string, std::string, std::less<>>& map,
                                   std::string_view key) {
  auto it = map.find(key);
  return it != map.end() ? std::optional<std::string>(it->second) : std::nullopt;
}

}  // namespace

void TagMap::add(std::string_view tag, std::string_view cfg) {
  _tag_keyed.insert_or_assign(std::string(tag), std::string(cfg));
  _cfg_keyed.insert_or_assign(std::string(cfg), std::string(tag));
}

std::optional<std::string> TagMap::get_tag(std::string_view cfg) {
  return look_up(_cfg_keyed, cfg);
}

std::optional<std::string> TagMap::get_cfg(std::string_view tag) {
  return look_up(_tag_keyed, tag);
}

}  // namespace dcf::toolbox
