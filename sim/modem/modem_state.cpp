#include "sim/modem/modem_state.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace dcf::sim::modem {
namespace {

constexpr const char* DEFAULT_IMEI = "861234050123458";
constexpr const char* DEFAULT_IMSI = "208011234567890";
constexpr const char* DEFAULT_ICCID = "89330123456789012345";
constexpr double PING_REPLY_S = 0.03;
constexpr int PING_RTT_MS = 30;
const char* const SIM_STATES[] = {"READY",    "SIM PIN",  "SIM PUK",    "PH-SIM PIN",
                                  "SIM PIN2", "SIM PUK2", "PH-NET PIN", "absent"};
const char* const PING_MODES[] = {"reply", "none", "error", "silent"};

std::string upper(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return result;
}

int integer_knob(std::string_view knob, const Json& value, int low, int high) {
  if (!value.is_number_integer() || value.get<long long>() < low || value.get<long long>() > high) {
    throw std::invalid_argument(std::string(knob) + " must be an integer from " +
                                std::to_string(low) + " to " + std::to_string(high));
  }
  return value.get<int>();
}

bool flag_knob(std::string_view knob, const Json& value) {
  if (!value.is_boolean()) {
    throw std::invalid_argument(std::string(knob) + " must be true or false");
  }
  return value.get<bool>();
}

std::string digits_knob(std::string_view knob, const Json& value) {
  if (!value.is_string() || value.get<std::string>().empty() ||
      value.get<std::string>().size() > 22) {
    throw std::invalid_argument(std::string(knob) + " must be a text of 1 to 22 characters");
  }
  return value.get<std::string>();
}

template <std::size_t N>
std::string one_of(std::string_view knob, const Json& value, const char* const (&choices)[N]) {
  if (value.is_string()) {
    for (const char* choice : choices) {
      if (value.get<std::string>() == choice) {
        return choice;
      }
    }
  }
  std::string list;
  for (const char* choice : choices) {
    list += (list.empty() ? "" : ", ") + std::string(choice);
  }
  throw std::invalid_argument(std::string(knob) + " must be one of " + list);
}

bool address_text(const std::string& text) {
  return !text.empty() && text.size() <= 15 &&
         text.find_first_not_of("0123456789.") == std::string::npos;
}

// The parameters of a command, split at commas outside quotes; a quoted parameter is one whole
// field. Nothing when they do not parse (an open quote, a quote inside a field).
struct Param {
  bool quoted = false;
  std::string value;
};
std::optional<std::vector<Param>> parse_params(std::string_view text) {
  std::vector<Param> params;
  for (;;) {
    Param param;
    if (!text.empty() && text.front() == '"') {
      const std::size_t close = text.find('"', 1);
      if (close == std::string_view::npos) {
        return std::nullopt;
      }
      param = {true, std::string(text.substr(1, close - 1))};
      text.remove_prefix(close + 1);
      if (!text.empty() && text.front() != ',') {
        return std::nullopt;
      }
    } else {
      const std::size_t comma = text.find(',');
      param.value = std::string(text.substr(0, comma));
      if (param.value.find('"') != std::string::npos) {
        return std::nullopt;
      }
      text.remove_prefix(comma == std::string_view::npos ? text.size() : comma);
    }
    params.push_back(std::move(param));
    if (text.empty()) {
      return params;
    }
    text.remove_prefix(1);  // the comma
  }
}

// A whole decimal number from `low` to `high`, unquoted.
std::optional<int> number(const Param& param, int low, int high) {
  if (param.quoted || param.value.empty() || param.value.size() > 9 ||
      param.value.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const int value = std::stoi(param.value);
  if (value < low || value > high) {
    return std::nullopt;
  }
  return value;
}

const char* cme_text(int code) {
  switch (code) {
    case 3:
      return "operation not allowed";
    case 4:
      return "operation not supported";
    case 10:
      return "SIM not inserted";
    case 11:
      return "SIM PIN required";
    case 12:
      return "SIM PUK required";
    case 30:
      return "no network service";
    case 50:
      return "incorrect parameters";
    default:
      return "unknown error";
  }
}

}  // namespace

ModemState::ModemState()
    : _imei(DEFAULT_IMEI),
      _imsi(DEFAULT_IMSI),
      _iccid(DEFAULT_ICCID),
      _dns(std::vector<std::string>{"10.111.1.1", "10.111.1.2"}) {}

void ModemState::set(std::string_view knob, const Json& value) {
  if (knob == "echo") {
    _echo = flag_knob(knob, value);
  } else if (knob == "cmee") {
    _cmee = integer_knob(knob, value, 0, 2);
  } else if (knob == "imei") {
    if (!value.is_null() && !value.is_string()) {
      throw std::invalid_argument("imei must be a text or null (no IMEI line)");
    }
    _imei = value.is_null() ? std::nullopt : std::optional(value.get<std::string>());
  } else if (knob == "rssi") {
    _rssi = integer_knob(knob, value, 0, 199);
  } else if (knob == "ber") {
    _ber = integer_knob(knob, value, 0, 99);
  } else if (knob == "sim") {
    _sim = one_of(knob, value, SIM_STATES);
  } else if (knob == "imsi") {
    _imsi = digits_knob(knob, value);
  } else if (knob == "iccid") {
    _iccid = digits_knob(knob, value);
  } else if (knob == "creg") {
    _creg = integer_knob(knob, value, 0, 11);
  } else if (knob == "cereg") {
    _cereg = integer_knob(knob, value, 0, 11);
  } else if (knob == "cgreg") {
    _cgreg = integer_knob(knob, value, 0, 11);
  } else if (knob == "attached") {
    _attached = flag_knob(knob, value);
  } else if (knob == "contexts") {
    if (!value.is_array()) {
      throw std::invalid_argument("contexts must be a list of {cid, apn, active}");
    }
    std::vector<Context> contexts;
    for (const Json& item : value) {
      if (!item.is_object() || !item.contains("cid") || !item.contains("apn") ||
          !item["apn"].is_string()) {
        throw std::invalid_argument(
            "a context is {\"cid\": 1..15, \"apn\": text, \"active\": bool}");
      }
      const int cid = integer_knob("cid", item["cid"], 1, 15);
      if (std::any_of(contexts.begin(), contexts.end(),
                      [&](const Context& c) { return c.cid == cid; })) {
        throw std::invalid_argument("context " + std::to_string(cid) + " twice");
      }
      contexts.push_back({cid, item.value("pdp_type", "IP"), item["apn"].get<std::string>(),
                          flag_knob("active", item.value("active", Json(false)))});
    }
    std::sort(contexts.begin(), contexts.end(),
              [](const Context& a, const Context& b) { return a.cid < b.cid; });
    _contexts = std::move(contexts);
  } else if (knob == "dns") {
    if (value.is_null()) {
      _dns.reset();
    } else if (value.is_array() && value.size() == 2 && value[0].is_string() &&
               value[1].is_string() && address_text(value[0].get<std::string>()) &&
               address_text(value[1].get<std::string>())) {
      _dns = std::vector<std::string>{value[0].get<std::string>(), value[1].get<std::string>()};
    } else {
      throw std::invalid_argument("dns must be [primary, secondary] addresses or null");
    }
  } else if (knob == "pings") {
    if (!value.is_object()) {
      throw std::invalid_argument("pings must map addresses to reply, none, error or silent");
    }
    std::map<std::string, std::string, std::less<>> pings;
    for (const auto& [address, mode] : value.items()) {
      pings[address] = one_of("a ping", mode, PING_MODES);
    }
    _pings = std::move(pings);
  } else if (knob == "ping_delay_s") {
    if (value.is_null()) {
      _ping_delay_s.reset();
    } else if (value.is_number() && value.get<double>() >= 0 && value.get<double>() <= 3600) {
      _ping_delay_s = value.get<double>();
    } else {
      throw std::invalid_argument("ping_delay_s must be seconds from 0 to 3600, or null");
    }
  } else {
    throw std::invalid_argument("unknown knob " + std::string(knob));
  }
}

Json ModemState::get(std::string_view knob) const {
  if (knob == "echo") {
    return _echo;
  }
  if (knob == "cmee") {
    return _cmee;
  }
  if (knob == "imei") {
    return _imei ? Json(*_imei) : Json();
  }
  if (knob == "rssi") {
    return _rssi;
  }
  if (knob == "ber") {
    return _ber;
  }
  if (knob == "sim") {
    return _sim;
  }
  if (knob == "imsi") {
    return _imsi;
  }
  if (knob == "iccid") {
    return _iccid;
  }
  if (knob == "creg") {
    return _creg;
  }
  if (knob == "cereg") {
    return _cereg;
  }
  if (knob == "cgreg") {
    return _cgreg;
  }
  if (knob == "attached") {
    return _attached;
  }
  if (knob == "contexts") {
    Json list = Json::array();
    for (const Context& c : _contexts) {
      list.push_back(
          {{"cid", c.cid}, {"pdp_type", c.pdp_type}, {"apn", c.apn}, {"active", c.active}});
    }
    return list;
  }
  if (knob == "dns") {
    return _dns ? Json(*_dns) : Json();
  }
  if (knob == "pings") {
    Json map = Json::object();
    for (const auto& [address, mode] : _pings) {
      map[address] = mode;
    }
    return map;
  }
  if (knob == "ping_delay_s") {
    return _ping_delay_s ? Json(*_ping_delay_s) : Json();
  }
  if (knob == "dial_mode") {
    return _dial_mode;
  }
  if (knob == "usbnetip") {
    return _usbnetip;
  }
  throw std::invalid_argument("unknown knob " + std::string(knob));
}

void ModemState::set_answers(const std::string& command, const Json& form) {
  Scripted scripted;
  if (form.is_null()) {
    _scripted.erase(command);
    return;
  }
  if (form.is_array()) {
    for (const Json& item : form) {
      scripted.in_turn.push_back(parse_answer(item));
    }
  } else {
    scripted.always = parse_answer(form);
  }
  _scripted[command] = std::move(scripted);
}

void ModemState::clear_answers() {
  _scripted.clear();
}

void ModemState::load_scenario(const Json& scenario) {
  if (!scenario.is_object()) {
    throw std::invalid_argument("a scenario must be an object");
  }
  // Checked as a whole first, so that a refused scenario changes nothing.
  ModemState trial = *this;
  for (const auto& [key, value] : scenario.items()) {
    if (key == "answers") {
      if (!value.is_object()) {
        throw std::invalid_argument("answers must map command lines to answers");
      }
      for (const auto& [command, form] : value.items()) {
        try {
          trial.set_answers(command, form);
        } catch (const std::invalid_argument& e) {
          throw std::invalid_argument("answers of " + command + ": " + e.what());
        }
      }
    } else {
      trial.set(key, value);
    }
  }
  *this = std::move(trial);
}

void ModemState::restart() {
  _echo = true;
  _cmee = 0;
  for (Context& c : _contexts) {
    c.active = false;
  }
  _attached = registered();
}

Answer ModemState::respond(const std::string& command) {
  if (auto found = _scripted.find(command); found != _scripted.end()) {
    Scripted& scripted = found->second;
    if (!scripted.in_turn.empty()) {
      Answer answer = std::move(scripted.in_turn.front());
      scripted.in_turn.pop_front();
      return answer;
    }
    if (scripted.always) {
      return *scripted.always;
    }
  }
  return builtin(command);
}

Answer ModemState::cme_error(int code) const {
  Answer answer;
  if (_cmee == 0) {
    return answer.line("ERROR");
  }
  return answer.line("+CME ERROR: " + (_cmee == 1 ? std::to_string(code) : cme_text(code)));
}

std::optional<Answer> ModemState::sim_not_ready() const {
  if (_sim == "READY") {
    return std::nullopt;
  }
  if (_sim == "absent") {
    return cme_error(10);
  }
  return cme_error(_sim == "SIM PUK" ? 12 : 11);
}

bool ModemState::registered() const {
  if (_sim != "READY") {
    return false;
  }
  const int stats[] = {_creg, _cereg, _cgreg};
  return std::any_of(std::begin(stats), std::end(stats),
                     [](int stat) { return stat == 1 || stat == 5; });
}

ModemState::Context* ModemState::find_context(int cid) {
  for (Context& c : _contexts) {
    if (c.cid == cid) {
      return &c;
    }
  }
  return nullptr;
}

Answer ModemState::registration(std::string_view prefix, int stat) const {
  return lines_answer(
      {std::string(prefix) + "0," + std::to_string(_sim == "READY" ? stat : 0), "OK"});
}

Answer ModemState::define_context(std::string_view text) {
  const auto params = parse_params(text);
  if (!params || params->empty() || params->size() > 4) {
    return cme_error(50);
  }
  const std::optional<int> cid = number((*params)[0], 1, 15);
  if (!cid) {
    return cme_error(50);
  }
  Context* existing = find_context(*cid);
  if (existing != nullptr && existing->active) {
    return cme_error(3);
  }
  if (params->size() == 1) {
    std::erase_if(_contexts, [&](const Context& c) { return c.cid == *cid; });
    return lines_answer({"OK"});
  }
  const Param& type = (*params)[1];
  if (!type.quoted || (type.value != "IP" && type.value != "IPV6" && type.value != "IPV4V6")) {
    return cme_error(50);
  }
  std::string apn;
  if (params->size() >= 3) {
    if (!(*params)[2].quoted) {
      return cme_error(50);
    }
    apn = (*params)[2].value;
  }
  if (existing != nullptr) {
    *existing = {*cid, type.value, apn, false};
  } else {
    _contexts.push_back({*cid, type.value, apn, false});
    std::sort(_contexts.begin(), _contexts.end(),
              [](const Context& a, const Context& b) { return a.cid < b.cid; });
  }
  return lines_answer({"OK"});
}

Answer ModemState::activate_context(std::string_view text) {
  const auto params = parse_params(text);
  if (!params || params->size() != 2) {
    return cme_error(50);
  }
  const std::optional<int> state = number((*params)[0], 0, 1);
  const std::optional<int> cid = number((*params)[1], 1, 15);
  if (!state || !cid) {
    return cme_error(50);
  }
  Context* context = find_context(*cid);
  if (context == nullptr) {
    return cme_error(3);
  }
  if (*state == 1) {
    if (!registered()) {
      return cme_error(30);
    }
    _attached = true;
  }
  context->active = *state == 1;
  return lines_answer({"OK"});
}

Answer ModemState::ping(std::string_view text) const {
  const auto params = parse_params(text);
  if (!params || params->size() != 7 || !(*params)[0].quoted) {
    return cme_error(50);
  }
  const std::string& address = (*params)[0].value;
  const std::optional<int> count = number((*params)[2], 1, 100);
  const std::optional<int> waiting_ms = number((*params)[5], 1, 600000);
  if (address.empty() || !count || !waiting_ms || !number((*params)[1], 1, 2) ||
      !number((*params)[3], 1, 65500) || !number((*params)[4], 1, 600000) ||
      !number((*params)[6], 1, 255)) {
    return cme_error(50);
  }
  std::string mode = "reply";
  if (auto found = _pings.find(address); found != _pings.end()) {
    mode = found->second;
  }
  if (mode == "error") {
    return lines_answer({"ERROR"});
  }
  Answer answer = lines_answer({"OK"});
  if (mode == "silent") {
    return answer;
  }
  const int n = *count;
  if (mode == "reply" && _attached && registered()) {
    const double delay = _ping_delay_s.value_or(PING_REPLY_S);
    const std::string rtt = std::to_string(PING_RTT_MS);
    for (int i = 0; i < n; ++i) {
      answer.line("+CPING: 1," + address + ",64," + rtt + ",255", i == 0 ? delay : 0.0);
    }
    return answer.line("+CPING: 3," + std::to_string(n) + "," + std::to_string(n) + ",0," + rtt +
                       "," + rtt + "," + rtt);
  }
  const double delay = _ping_delay_s.value_or(*waiting_ms / 1000.0);
  for (int i = 0; i < n; ++i) {
    answer.line("+CPING: 2", i == 0 ? delay : 0.0);
  }
  return answer.line("+CPING: 3," + std::to_string(n) + ",0," + std::to_string(n) + ",0,0,0");
}

Answer ModemState::builtin(const std::string& command) {
  // The name is matched in any letter case; parameters stay as they came.
  const std::size_t name_end = command.find_first_of("=?");
  const std::string name = upper(command.substr(0, name_end));
  const std::string rest = name_end == std::string::npos ? "" : command.substr(name_end);
  const bool query = rest == "?";
  const bool write = rest.starts_with("=") && rest != "=?";
  const std::string_view params = write ? std::string_view(rest).substr(1) : std::string_view();
  if (name == "AT" && rest.empty()) {
    return lines_answer({"OK"});
  }
  if ((name == "ATE0" || name == "ATE" || name == "ATE1") && rest.empty()) {
    _echo = name == "ATE1";
    return lines_answer({"OK"});
  }
  if (name == "ATI" && rest.empty()) {
    std::vector<std::string> lines = {"Manufacturer: SIMCOM INCORPORATED", "Model: A7672E-LASE",
                                      "Revision: A7672M7_V1.11.1"};
    if (_imei) {
      lines.push_back("IMEI: " + *_imei);
    }
    lines.push_back("+GCAP: +CGSM,+FCLASS,+DS");
    lines.push_back("OK");
    return lines_answer(lines);
  }
  if (name == "AT+CMEE") {
    if (query) {
      return lines_answer({"+CMEE: " + std::to_string(_cmee), "OK"});
    }
    if (write && (params == "0" || params == "1" || params == "2")) {
      _cmee = params[0] - '0';
      return lines_answer({"OK"});
    }
    return cme_error(50);
  }
  if (name == "AT+CSQ" && rest.empty()) {
    return lines_answer({"+CSQ: " + std::to_string(_rssi) + "," + std::to_string(_ber), "OK"});
  }
  if (name == "AT+CPIN" && query) {
    if (_sim == "absent") {
      return cme_error(10);
    }
    return lines_answer({"+CPIN: " + _sim, "OK"});
  }
  if (name == "AT+CIMI" && rest.empty()) {
    if (auto error = sim_not_ready()) {
      return *error;
    }
    return lines_answer({_imsi, "OK"});
  }
  if (name == "AT+CICCID" && rest.empty()) {
    if (_sim == "absent") {
      return cme_error(10);
    }
    return lines_answer({"+ICCID: " + _iccid, "OK"});
  }
  if (query && (name == "AT+CREG" || name == "AT+CEREG" || name == "AT+CGREG")) {
    const int stat = name == "AT+CREG" ? _creg : name == "AT+CEREG" ? _cereg : _cgreg;
    return registration(name.substr(2) + ": ", stat);
  }
  if (name == "AT+CGATT") {
    if (query) {
      return lines_answer({std::string("+CGATT: ") + (_attached ? "1" : "0"), "OK"});
    }
    if (write && (params == "0" || params == "1")) {
      if (params == "1" && !registered()) {
        return cme_error(30);
      }
      _attached = params == "1";
      if (!_attached) {
        for (Context& c : _contexts) {
          c.active = false;
        }
      }
      return lines_answer({"OK"});
    }
    return cme_error(50);
  }
  if (name == "AT+CGDCONT") {
    if (query) {
      std::vector<std::string> lines;
      for (const Context& c : _contexts) {
        lines.push_back("+CGDCONT: " + std::to_string(c.cid) + ",\"" + c.pdp_type + "\",\"" +
                        c.apn + "\",\"0.0.0.0\",0,0,0,0");
      }
      lines.push_back("OK");
      return lines_answer(lines);
    }
    if (write) {
      return define_context(params);
    }
    return cme_error(50);
  }
  if (name == "AT+CGACT") {
    if (query) {
      std::vector<std::string> lines;
      for (const Context& c : _contexts) {
        lines.push_back("+CGACT: " + std::to_string(c.cid) + "," + (c.active ? "1" : "0"));
      }
      lines.push_back("OK");
      return lines_answer(lines);
    }
    if (write) {
      return activate_context(params);
    }
    return cme_error(50);
  }
  if (name == "AT+DIALMODE") {
    if (query) {
      return lines_answer({"+DIALMODE: " + std::to_string(_dial_mode), "OK"});
    }
    if (write && (params == "0" || params == "1" || params == "2")) {
      _dial_mode = params[0] - '0';
      return lines_answer({"OK"});
    }
    return cme_error(50);
  }
  if (name == "AT+USBNETIP") {
    if (query) {
      return lines_answer({"+USBNETIP: " + _usbnetip, "OK"});
    }
    const auto values = write ? parse_params(params) : std::nullopt;
    if (!values || values->size() > 4 || !number((*values)[0], 0, 1)) {
      return cme_error(50);
    }
    for (std::size_t i = 1; i < values->size(); ++i) {
      if (!number((*values)[i], i == 3 ? 1 : 0, i == 3 ? 254 : 255)) {
        return cme_error(50);
      }
    }
    _usbnetip = std::string(params);
    return lines_answer({"OK"});
  }
  if (name == "AT+CDNSCFG" && query) {
    if (!_dns) {
      return lines_answer({"OK"});
    }
    return lines_answer({"+CDNSCFG: " + (*_dns)[0] + "," + (*_dns)[1], "OK"});
  }
  if (name == "AT+CPING" && write) {
    return ping(params);
  }
  if (name == "AT+CRESET" && rest.empty()) {
    Answer answer = lines_answer({"OK"});
    answer.restart = true;
    return answer;
  }
  return lines_answer({"ERROR"});
}

}  // namespace dcf::sim::modem
