#include "network/utils.hpp"

#include <algorithm>
#include <unordered_map>

#include "network/settings.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/repr.hpp"
#include "toolbox/text.hpp"
#include "toolbox/utf8.hpp"

namespace dcf::network {
namespace {

std::string filter_text(const std::optional<std::string>& filter) {
  return filter ? *filter : "None";
}

std::string filter_text(std::optional<bool> filter) {
  return filter ? (*filter ? "True" : "False") : "None";
}

bool is_space_at(std::string_view text, size_t pos) {
  return toolbox::space_at(text, pos) > 0;
}

size_t skip_space(std::string_view text, size_t pos) {
  while (pos < text.size()) {
    const size_t len = toolbox::space_at(text, pos);
    if (len == 0) {
      break;
    }
    pos += len;
  }
  return pos;
}

size_t line_end(std::string_view text, size_t pos) {
  const size_t end = text.find('\n', pos);
  return end == std::string_view::npos ? text.size() : end;
}

struct PropertyMatch {
  std::string_view name;
  std::string_view value;
  size_t end;  // where the match ends: the end of the value's line
};

// The value part of a property line after its colon at `after`: white space (line ends included)
// and then the rest of the line it reached; when only white space is left, the last character
// before the end that is no line end starts the value. Nothing when there is none.
std::optional<std::pair<std::string_view, size_t>> value_after(std::string_view text,
                                                               size_t after) {
  size_t start = skip_space(text, after);
  if (start >= text.size()) {
    // Give back white space, character by character from the end, until one is no line end.
    start = text.size();
    while (start > after) {
      --start;
      if (text[start] != '\n') {
        // Step back to the first byte of a multi-byte character.
        while (start > after && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
          --start;
        }
        const size_t end = line_end(text, start);
        return std::pair{text.substr(start, end - start), end};
      }
    }
    return std::nullopt;
  }
  const size_t end = line_end(text, start);
  return std::pair{text.substr(start, end - start), end};
}

// One match of the property pattern at the line start `pos`, trying the longest name first.
std::optional<PropertyMatch> match_property(std::string_view text, size_t pos) {
  size_t run_end = pos;
  std::vector<size_t> colons;  // colons inside the run of non-white-space characters
  while (run_end < text.size() && !is_space_at(text, run_end)) {
    if (text[run_end] == ':') {
      colons.push_back(run_end);
    }
    size_t next = run_end;
    toolbox::utf8::decode(text, next);
    run_end = next;
  }
  if (run_end == pos) {
    return std::nullopt;
  }
  // The whole run as the name: white space, then the colon.
  const size_t colon = skip_space(text, run_end);
  if (colon < text.size() && text[colon] == ':') {
    if (auto value = value_after(text, colon + 1)) {
      return PropertyMatch{text.substr(pos, run_end - pos), value->first, value->second};
    }
  }
  // Shorter names end right before a colon of the run, the last colon first.
  for (auto it = colons.rbegin(); it != colons.rend(); ++it) {
    if (*it == pos) {
      continue;  // a name has at least one character
    }
    if (auto value = value_after(text, *it + 1)) {
      return PropertyMatch{text.substr(pos, *it - pos), value->first, value->second};
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> split_terse_line(std::string_view line) {
  std::vector<std::string> fields;
  fields.reserve(4);
  fields.emplace_back();
  size_t run = 0;  // start of the text not yet copied
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\\' && i + 1 < line.size() && (line[i + 1] == ':' || line[i + 1] == '\\')) {
      fields.back().append(line.substr(run, i - run));
      run = ++i;  // the escaped character starts the next run
    } else if (c == ':') {
      fields.back().append(line.substr(run, i - run));
      fields.emplace_back();
      run = i + 1;
    }
  }
  fields.back().append(line.substr(run));
  return fields;
}

ConnectionList parse_nmcli_connections(std::string_view listing,
                                       const std::optional<std::string>& device_filter,
                                       std::optional<bool> active_filter, log::Logger& log) {
  ConnectionList result;
  std::unordered_map<std::string, size_t> places;  // UUID -> its place in the result
  size_t start = 0;
  while (start < listing.size()) {
    const size_t end = line_end(listing, start);
    const std::string_view line = listing.substr(start, end - start);
    start = end + 1;
    std::vector<std::string> fields = split_terse_line(line);
    if (fields.size() != 4) {
      const std::string reason = fields.size() > 4
                                     ? "too many values to unpack (expected 4)"
                                     : "not enough values to unpack (expected 4, got " +
                                           std::to_string(fields.size()) + ")";
      log.warning("Parsing error. Unexpected line: " + std::string(line) + "." + reason);
      continue;
    }
    NmcliConnection connection{std::move(fields[0]), std::move(fields[2]),
                               fields[3] == "activated"};
    if (device_filter && !device_filter->empty() && *device_filter != connection.device) {
      continue;
    }
    if (active_filter.value_or(false) && !connection.active) {
      continue;
    }
    const auto [at, added] = places.try_emplace(fields[1], result.size());
    if (added) {
      result.emplace_back(std::move(fields[1]), std::move(connection));
    } else {
      result[at->second].second = std::move(connection);
    }
  }
  return result;
}

toolbox::Json parse_connection_properties(std::string_view listing) {
  toolbox::Json properties = toolbox::Json::object();
  size_t pos = 0;
  while (pos <= listing.size()) {
    if (auto match = match_property(listing, pos)) {
      properties[std::string(toolbox::strip(match->name))] =
          std::string(toolbox::strip(match->value));
      pos = match->end;
    }
    // On to the start of the next line.
    const size_t next = listing.find('\n', pos);
    if (next == std::string_view::npos) {
      break;
    }
    pos = next + 1;
  }
  return properties;
}

std::string connection_list_text(const ConnectionList& connections) {
  toolbox::Json shown = toolbox::Json::object();
  for (const auto& [uuid, record] : connections) {
    shown[uuid] = {{"name", record.name}, {"device", record.device}, {"active", record.active}};
  }
  return toolbox::py_repr(shown);
}

namespace {

// nmcli's options with one line on its standard input that carries a Wi-Fi key. A line break or
// a null character in the key would end the line early and add further input.
toolbox::CallOptions options_with_key_line(const std::string& key, const std::string& line,
                                           bool log_output) {
  if (key.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos) {
    throw dcf::ValueError("A Wi-Fi key cannot hold a line break or a null character");
  }
  toolbox::CallOptions options = nmcli_options(log_output);
  options.input = line + "\n";
  return options;
}

}  // namespace

toolbox::CallResult connection_up_with_psk(const toolbox::SysCaller& runner,
                                           const std::string& uuid, const std::string& key) {
  const toolbox::CallOptions options =
      options_with_key_line(key, "802-11-wireless-security.psk:" + key, true);
  return runner.call_args(
      {"sudo", "nmcli", "connection", "up", "uuid", uuid, "passwd-file", "/dev/stdin"}, options);
}

toolbox::CallResult wifi_connect_asking_key(const toolbox::SysCaller& runner,
                                            const std::string& ssid, const std::string& key) {
  const toolbox::CallOptions options = options_with_key_line(key, key, false);
  return runner.call_args({"sudo", "nmcli", "--ask", "device", "wifi", "connect", ssid}, options);
}

std::optional<std::string> added_profile_uuid(std::string_view output) {
  // "...) successfully added.": the UUID stands in the last parentheses before it.
  constexpr std::string_view TAIL = ") successfully added.";
  const size_t at = output.rfind(TAIL);
  if (at == std::string_view::npos) {
    return std::nullopt;
  }
  const size_t open = output.rfind('(', at);
  if (open == std::string_view::npos || open + 1 >= at) {
    return std::nullopt;
  }
  return std::string(output.substr(open + 1, at - open - 1));
}

std::optional<std::string> activated_profile_uuid(std::string_view output) {
  constexpr std::string_view MARK = "successfully activated with '";
  const size_t at = output.rfind(MARK);
  if (at == std::string_view::npos) {
    return std::nullopt;
  }
  const size_t start = at + MARK.size();
  const size_t end = output.find('\'', start);
  if (end == std::string_view::npos || end == start) {
    return std::nullopt;
  }
  return std::string(output.substr(start, end - start));
}

std::string require_added_profile_uuid(const toolbox::CallResult& added, const std::string& what) {
  const std::optional<std::string> uuid = added_profile_uuid(added.out);
  if (!uuid) {
    throw dcf::RuntimeError("NetworkManager did not report the " + what + ": " +
                            std::string(toolbox::strip(added.err.empty() ? added.out : added.err)));
  }
  return *uuid;
}

ConnectionList NetworkUtils::get_nmcli_connections(const std::optional<std::string>& device_filter,
                                                   std::optional<bool> active_filter) const {
  _log.debug("get_nmcli_connections| device_filter=" + filter_text(device_filter) +
             ", active_filter=" + filter_text(active_filter));
  const toolbox::CallResult listing = _sys_caller.call_args(
      {"nmcli", "-t", "-f", "NAME,UUID,DEVICE,STATE", "connection", "show"}, nmcli_options());
  ConnectionList connections =
      parse_nmcli_connections(listing.out, device_filter, active_filter, _log);
  _log.debug("get_nmcli_connections| returns: " + connection_list_text(connections));
  return connections;
}

DeviceProfileSet NetworkUtils::get_device_profiles(const DeviceProfiles& which) const {
  const ConnectionList all = get_nmcli_connections();
  std::vector<std::string> others;  // the UUIDs whose binding is to be read
  for (const auto& [uuid, connection] : all) {
    if (!which.listed_belong || connection.device != which.device) {
      others.push_back(uuid);
    }
  }
  struct Binding {
    std::string type;
    std::string interface_name;
  };
  std::unordered_map<std::string, Binding> bindings;
  DeviceProfileSet found;
  if (!others.empty()) {
    std::vector<std::string> args = {"nmcli",
                                     "-t",
                                     "-f",
                                     "connection.uuid,connection.type,connection.interface-name,"
                                     "connection.autoconnect-priority",
                                     "connection",
                                     "show"};
    for (const std::string& uuid : others) {
      args.insert(args.end(), {"uuid", uuid});
    }
    // A property listing is not escaped: each line is "<name>:<value>", blocks apart.
    const std::string shown = _sys_caller.call_args(args, nmcli_options()).out;
    std::string uuid;
    size_t start = 0;
    while (start < shown.size()) {
      const size_t end = line_end(shown, start);
      const std::string_view line = std::string_view(shown).substr(start, end - start);
      start = end + 1;
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) {
        continue;
      }
      const std::string_view name = line.substr(0, colon);
      const std::string value(line.substr(colon + 1));
      if (name == "connection.uuid") {
        uuid = value;
      } else if (name == "connection.type") {
        bindings[uuid].type = value;
      } else if (name == "connection.interface-name") {
        bindings[uuid].interface_name = value;
      } else if (name == "connection.autoconnect-priority") {
        try {
          found.priorities[uuid] = static_cast<int>(toolbox::parse_int(value));
        } catch (const std::exception&) {
          // No figure: the profile is left out of the comparison.
        }
      }
    }
  }
  for (const auto& [uuid, connection] : all) {
    const auto binding = bindings.find(uuid);
    const bool listed_here = connection.device == which.device;
    bool belongs = listed_here && which.listed_belong;
    bool rival = false;
    if (binding != bindings.end() && !belongs) {
      const auto& [type, interface_name] = binding->second;
      const bool unbound = interface_name.empty();
      const bool named =
          std::find(which.names.begin(), which.names.end(), connection.name) != which.names.end();
      belongs = interface_name == which.device ||
                (unbound && (connection.device.empty() || listed_here) && type == which.type &&
                 (which.all_unbound || named));
      rival = !belongs && unbound && type == which.type;
    }
    if (belongs) {
      found.belonging.emplace_back(uuid, connection);
    } else if (rival) {
      found.rivals.emplace_back(uuid, connection);
    }
  }
  _log.debug("get_device_profiles| " + which.device + ": " + connection_list_text(found.belonging));
  return found;
}

}  // namespace dcf::network
