#include "cloudiot/hub_protocol/topics.hpp"

#include <charconv>

#include "cloudiot/hub_protocol/url_quote.hpp"

namespace dcf::cloudiot::hub_protocol {

namespace {

constexpr std::string_view TWIN_PATCH = "$iothub/twin/PATCH/properties/reported/";
constexpr std::string_view TWIN_RES = "$iothub/twin/res/";
constexpr std::string_view METHOD_POST = "$iothub/methods/POST/";
constexpr std::string_view METHOD_RES = "$iothub/methods/res/";
constexpr std::string_view RID = "$rid";
constexpr std::string_view VERSION = "$version";

// "<prefix><level>/?<query>": the level (empty when the prefix is followed by "?" directly) and
// the decoded query.
struct Split {
  std::string level;
  Properties query;
};

std::optional<Split> split(std::string_view topic, std::string_view prefix, bool with_level) {
  if (topic.substr(0, prefix.size()) != prefix) {
    return std::nullopt;
  }
  std::string_view rest = topic.substr(prefix.size());
  Split out;
  if (with_level) {
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos || slash == 0) {
      return std::nullopt;
    }
    out.level = std::string(rest.substr(0, slash));
    rest = rest.substr(slash + 1);
  }
  if (rest.substr(0, 1) != "?") {
    return std::nullopt;
  }
  auto query = decode_property_bag(rest.substr(1));
  if (!query) {
    return std::nullopt;
  }
  out.query = std::move(*query);
  return out;
}

std::optional<std::string> param(const Properties& query, std::string_view name) {
  for (const auto& [key, value] : query) {
    if (key == name) {
      return value;
    }
  }
  return std::nullopt;
}

template <typename Int>
std::optional<Int> parse_int(std::string_view text) {
  Int value{};
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::string> request_id(const Properties& query) {
  auto rid = param(query, RID);
  if (!rid || rid->empty()) {
    return std::nullopt;
  }
  return rid;
}

// An answer's status (its topic level) and request id.
std::optional<std::pair<int, std::string>> status_and_rid(const Split& parts) {
  const auto status = parse_int<int>(parts.level);
  auto rid = request_id(parts.query);
  if (!status || !rid) {
    return std::nullopt;
  }
  return std::pair{*status, std::move(*rid)};
}

}  // namespace

std::string encode_property_bag(const Properties& properties) {
  std::string bag;
  for (const auto& [name, value] : properties) {
    if (!bag.empty()) {
      bag.push_back('&');
    }
    bag += url_quote(name);
    bag.push_back('=');
    bag += url_quote(value);
  }
  return bag;
}

std::optional<Properties> decode_property_bag(std::string_view bag) {
  Properties out;
  while (!bag.empty()) {
    const std::size_t amp = bag.find('&');
    const std::string_view pair = bag.substr(0, amp);
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) {
      return std::nullopt;
    }
    auto name = url_unquote(pair.substr(0, eq));
    auto value = url_unquote(pair.substr(eq + 1));
    if (!name || !value || name->empty()) {
      return std::nullopt;
    }
    out.emplace_back(std::move(*name), std::move(*value));
    if (amp == std::string_view::npos) {
      break;
    }
    bag = bag.substr(amp + 1);
    if (bag.empty()) {
      return std::nullopt;  // a trailing "&"
    }
  }
  return out;
}

std::string events_topic_prefix(std::string_view device_id) {
  std::string topic = "devices/";
  topic += device_id;
  topic += "/messages/events/";
  return topic;
}

std::string events_topic(std::string_view device_id, const Properties& properties) {
  return events_topic_prefix(device_id) + encode_property_bag(properties);
}

std::string twin_patch_topic(std::string_view rid) {
  return std::string(TWIN_PATCH) + "?$rid=" + url_quote(rid);
}

std::optional<std::string> parse_twin_patch_topic(std::string_view topic) {
  const auto parts = split(topic, TWIN_PATCH, false);
  return parts ? request_id(parts->query) : std::nullopt;
}

std::string twin_response_topic(int status, std::string_view rid,
                                std::optional<std::int64_t> version) {
  std::string topic = std::string(TWIN_RES) + std::to_string(status) + "/?$rid=" + url_quote(rid);
  if (version) {
    topic += "&$version=" + std::to_string(*version);
  }
  return topic;
}

std::optional<TwinResponse> parse_twin_response_topic(std::string_view topic) {
  const auto parts = split(topic, TWIN_RES, true);
  auto answer = parts ? status_and_rid(*parts) : std::nullopt;
  if (!answer) {
    return std::nullopt;
  }
  TwinResponse out{answer->first, std::move(answer->second), std::nullopt};
  if (const auto version = param(parts->query, VERSION)) {
    out.version = parse_int<std::int64_t>(*version);
    if (!out.version) {
      return std::nullopt;
    }
  }
  return out;
}

std::string method_request_topic(std::string_view name, std::string_view rid) {
  return std::string(METHOD_POST) + std::string(name) + "/?$rid=" + url_quote(rid);
}

std::optional<MethodRequestTopic> parse_method_request_topic(std::string_view topic) {
  auto parts = split(topic, METHOD_POST, true);
  if (!parts) {
    return std::nullopt;
  }
  auto rid = request_id(parts->query);
  if (!rid) {
    return std::nullopt;
  }
  return MethodRequestTopic{std::move(parts->level), std::move(*rid)};
}

std::string method_response_topic(int status, std::string_view rid) {
  return std::string(METHOD_RES) + std::to_string(status) + "/?$rid=" + url_quote(rid);
}

std::optional<MethodResponseTopic> parse_method_response_topic(std::string_view topic) {
  const auto parts = split(topic, METHOD_RES, true);
  auto answer = parts ? status_and_rid(*parts) : std::nullopt;
  if (!answer) {
    return std::nullopt;
  }
  return MethodResponseTopic{answer->first, std::move(answer->second)};
}

bool valid_topic_level(std::string_view name) {
  return !name.empty() &&
         name.find_first_of(std::string_view("/+#\0", 4)) == std::string_view::npos;
}

}  // namespace dcf::cloudiot::hub_protocol
