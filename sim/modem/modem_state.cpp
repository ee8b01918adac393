#include "sim/modem/modem_state.hpp"

#include <stdexcept>

namespace dcf::sim::modem {
namespace {

constexpr const char* DEFAULT_IMEI = "861234050123458";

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

const char* cme_text(int code) {
  switch (code) {
    case 3:
      return "operation not allowed";
    case 4:
      return "operation not supported";
    case 10:
      return "SIM not inserted";
    case 50:
      return "incorrect parameters";
    default:
      return "unknown error";
  }
}

}  // namespace

ModemState::ModemState() : _imei(DEFAULT_IMEI) {}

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

Answer ModemState::builtin(const std::string& command) {
  // The name is matched in any letter case; parameters stay as they came.
  const std::size_t name_end = command.find_first_of("=?");
  const std::string name = upper(command.substr(0, name_end));
  const std::string rest = name_end == std::string::npos ? "" : command.substr(name_end);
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
    if (rest == "?") {
      return lines_answer({"+CMEE: " + std::to_string(_cmee), "OK"});
    }
    const std::string value = rest.empty() ? "" : rest.substr(1);
    if (rest.starts_with("=") && (value == "0" || value == "1" || value == "2")) {
      _cmee = value[0] - '0';
      return lines_answer({"OK"});
    }
    return cme_error(50);
  }
  if (name == "AT+CSQ" && rest.empty()) {
    return lines_answer({"+CSQ: " + std::to_string(_rssi) + "," + std::to_string(_ber), "OK"});
  }
  return lines_answer({"ERROR"});
}

}  // namespace dcf::sim::modem
