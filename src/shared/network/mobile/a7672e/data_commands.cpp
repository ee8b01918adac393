#include "network/mobile/a7672e/data_commands.hpp"

#include "network/mobile/a7672e/answer_patterns.hpp"
#include "network/mobile/apn_rule.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/repr.hpp"
#include "toolbox/text.hpp"

namespace dcf::network::mobile::a7672e {
namespace {

constexpr std::string_view PING_SUMMARY = "+CPING: 3";
const char* const PING_KEYS[] = {"packets_sent",   "packets_received", "packets_lost",
                                 "minimum_rtt_ms", "maximum_rtt_ms",   "average_rtt_ms"};
const char* const CONTEXT_KEYS[] = {"cid",    "pdp_type", "apn",         "pdp_address",
                                    "d_comp", "h_comp",   "extra_fields"};

std::vector<std::string_view> split_commas(std::string_view text) {
  std::vector<std::string_view> fields;
  for (;;) {
    const std::size_t comma = text.find(',');
    fields.push_back(text.substr(0, comma));
    if (comma == std::string_view::npos) {
      return fields;
    }
    text.remove_prefix(comma + 1);
  }
}

// The address after a colon, blanks and line ends between them allowed; nothing when none
// follows.
std::optional<std::string> address_after_colon(std::string_view text) {
  std::size_t at = 1;
  while (at < text.size() && is_space_char(text[at])) {
    ++at;
  }
  if (auto length = match_ipv4(text.substr(at))) {
    return std::string(text.substr(at, *length));
  }
  return std::nullopt;
}

// "(?:Primary DNS|Primary IPv4 DNS|):\s*(<address>)": with its empty label, the first colon that
// an address follows.
std::optional<std::string> primary_dns(std::string_view line) {
  for (std::size_t colon = line.find(':'); colon != std::string_view::npos;
       colon = line.find(':', colon + 1)) {
    if (auto address = address_after_colon(line.substr(colon))) {
      return address;
    }
  }
  return std::nullopt;
}

// "(?:Secondary DNS|Secondary IPv4 DNS):\s*(<address>)".
std::optional<std::string> secondary_dns(std::string_view line) {
  for (std::size_t at = line.find("Secondary "); at != std::string_view::npos;
       at = line.find("Secondary ", at + 1)) {
    for (const std::string_view label : {"Secondary DNS:", "Secondary IPv4 DNS:"}) {
      if (line.substr(at).starts_with(label)) {
        if (auto address = address_after_colon(line.substr(at + label.size() - 1))) {
          return address;
        }
      }
    }
  }
  return std::nullopt;
}

}  // namespace

Json PingParams::kwargs() const {
  return {{"dest_addr", dest_addr},
          {"num_pings", num_pings},
          {"interval_time", interval_time},
          {"waiting_time", waiting_time}};
}

bool is_ping_end_line(std::string_view line) {
  const std::size_t first = line.find_first_not_of(" \t");
  return (first != std::string_view::npos && line.substr(first).starts_with(PING_SUMMARY)) ||
         is_final_error_line(line);
}

CPingCommand::CPingCommand() : ATCommandBase(COMMAND, is_ping_end_line) {}

std::string CPingCommand::_execute(const PingParams& params, const SendOptions& options) {
  if (auto fault = ping_address_fault(params.dest_addr)) {
    throw ATCommandException(*fault);
  }
  return _send(std::string(COMMAND) + "=\"" + params.dest_addr + "\",1," +
                   std::to_string(params.num_pings) + ",64," +
                   std::to_string(params.interval_time) + "," +
                   std::to_string(params.waiting_time) + ",255",
               options);
}

Json CPingCommand::_process(const Lines& lines) {
  for (const std::string& line : lines) {
    // "\+CPING: 3,(.*),(.*),(.*),(.*),(.*),(.*)" searched: the first group takes what the last
    // five leave.
    const std::size_t at = line.find(std::string(PING_SUMMARY) + ",");
    if (at == std::string::npos) {
      continue;
    }
    const std::vector<std::string_view> fields =
        split_commas(std::string_view(line).substr(at + PING_SUMMARY.size() + 1));
    if (fields.size() < 6) {
      continue;
    }
    const std::size_t head = fields.size() - 5;
    const std::string_view rest = std::string_view(line).substr(at + PING_SUMMARY.size() + 1);
    const std::size_t first_end =
        static_cast<std::size_t>(fields[head - 1].data() - rest.data()) + fields[head - 1].size();
    std::vector<std::string_view> groups = {rest.substr(0, first_end)};
    groups.insert(groups.end(), fields.begin() + static_cast<std::ptrdiff_t>(head), fields.end());
    Json result = Json::object();
    for (std::size_t i = 0; i < 6; ++i) {
      result[PING_KEYS[i]] = toolbox::parse_int(groups[i]);
    }
    _logger.info("Ping result: " + toolbox::py_repr(result));
    return result;
  }
  throw ATCommandException("AT command did not return valid data.");
}

void CPingCommand::_validate(const Lines& serial_data) {
  _check_ok(serial_data);
}

std::string DNSConfRead::_execute(const NoParams&, const SendOptions& options) {
  return _send(COMMAND, options);
}

Json DNSConfRead::_process(const Lines& lines) {
  Json dns = Json::object();
  for (const std::string& line : lines) {
    if (auto primary = primary_dns(line)) {
      dns["Primary_DNS"] = *primary;
    }
    if (auto secondary = secondary_dns(line)) {
      dns["Secondary_DNS"] = *secondary;
    }
  }
  _logger.info("DNS data: " + toolbox::py_repr(dns));
  return dns;
}

void DNSConfRead::_validate(const Lines& serial_data) {
  _check_ok(serial_data);
}

std::string DialModeCommand::_execute(const ModeParams& params, const SendOptions& options) {
  return _send(std::string(COMMAND) + std::to_string(params.mode), options);
}
void DialModeCommand::_process(const Lines&) {}
void DialModeCommand::_validate(const Lines& serial_data) {
  _check_ok(serial_data);
}

Json UsbNetIpParams::kwargs() const {
  Json named = {{"mode", mode}};
  if (net_addr) {
    named["net_addr"] = *net_addr;
  }
  if (dhcp_start) {
    named["dhcp_start"] = *dhcp_start;
  }
  if (dhcp_end) {
    named["dhcp_end"] = *dhcp_end;
  }
  return named;
}

std::string USBNETIPCommand::_execute(const UsbNetIpParams& params, const SendOptions& options) {
  if (params.mode != 0 && params.mode != 1) {
    throw dcf::ValueError("Invalid mode: " + std::to_string(params.mode));
  }
  std::string line = std::string(COMMAND) + "=" + std::to_string(params.mode);
  if (params.net_addr) {
    if (*params.net_addr < 0 || *params.net_addr > 255) {
      throw dcf::ValueError("Invalid net address value: " + std::to_string(*params.net_addr));
    }
    line += "," + std::to_string(*params.net_addr);
    if (params.dhcp_start) {
      if (*params.dhcp_start < 0 || *params.dhcp_start > 255) {
        throw dcf::ValueError("Invalid dhcp start value: " + std::to_string(*params.dhcp_start));
      }
      line += "," + std::to_string(*params.dhcp_start);
      if (params.dhcp_end) {
        if (*params.dhcp_end < 1 || *params.dhcp_end > 254) {
          throw dcf::ValueError("Invalid dhcp end value: " + std::to_string(*params.dhcp_end) +
                                " (1 to 254)");
        }
        line += "," + std::to_string(*params.dhcp_end);
      }
    }
  }
  return _send(line, options);
}
void USBNETIPCommand::_process(const Lines&) {}
void USBNETIPCommand::_validate(const Lines& serial_data) {
  _check_ok(serial_data);
}

const Json* PdpContextMap::find(int64_t cid) const {
  for (const auto& [id, record] : contexts) {
    if (id == cid) {
      return &record;
    }
  }
  return nullptr;
}

Json& PdpContextMap::operator[](int64_t cid) {
  for (auto& [id, record] : contexts) {
    if (id == cid) {
      return record;
    }
  }
  contexts.emplace_back(cid, Json::object());
  return contexts.back().second;
}

std::string printed_result(const PdpContextMap& map) {
  std::string text = "{";
  for (const auto& [cid, record] : map.contexts) {
    if (text.size() > 1) {
      text += ", ";
    }
    text += std::to_string(cid) + ": " + toolbox::py_repr(record);
  }
  return text + "}";
}

std::string CGDCONTReadCommand::_execute(const NoParams&, const SendOptions& options) {
  return _send(COMMAND, options);
}

PdpContextMap CGDCONTReadCommand::_process(const Lines& lines) {
  PdpContextMap contexts;
  for (const std::string& line : lines) {
    const std::size_t at = line.find("+CGDCONT: ");
    if (at == std::string::npos || at + 10 == line.size()) {
      continue;
    }
    const std::vector<std::string_view> fields =
        split_commas(std::string_view(line).substr(at + 10));
    Json values = Json::array();
    const std::size_t stripped = fields.size() <= 7 ? fields.size() : 6;
    for (std::size_t i = 0; i < stripped; ++i) {
      values.push_back(std::string(strip_quotes(fields[i])));
    }
    if (fields.size() > 7) {
      Json extra = Json::array();
      for (std::size_t i = 6; i < fields.size(); ++i) {
        extra.push_back(std::string(fields[i]));
      }
      values.push_back(std::move(extra));
    }
    const int64_t cid = toolbox::parse_int(values[0].get<std::string>());
    values[0] = cid;
    Json& record = contexts[cid];
    for (std::size_t i = 0; i < values.size(); ++i) {
      record[CONTEXT_KEYS[i]] = values[i];
    }
  }
  return contexts;
}

void CGDCONTReadCommand::_validate(const Lines& serial_data) {
  _check_ok(serial_data);
}

}  // namespace dcf::network::mobile::a7672e
