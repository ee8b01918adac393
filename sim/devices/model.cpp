#include "sim/devices/model.hpp"

#include <charconv>
#include <cmath>
#include <stdexcept>

namespace dcf::sim {

std::string DeviceModel::command(const std::vector<std::string>& args) {
  throw std::invalid_argument("model " + std::string(name()) + " has no command " +
                              (args.empty() ? std::string("(none)") : args.front()));
}

void ModelRegistry::add(std::string name, ModelFactory factory) {
  _factories[std::move(name)] = std::move(factory);
}

std::unique_ptr<DeviceModel> ModelRegistry::make(std::string_view model_text) const {
  const auto colon = model_text.find(':');
  const std::string_view name = model_text.substr(0, colon);
  const auto found = _factories.find(name);
  if (found == _factories.end()) {
    throw std::invalid_argument("unknown device model: " + std::string(name));
  }
  ModelOptions options;
  if (colon != std::string_view::npos) {
    std::string_view rest = model_text.substr(colon + 1);
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      const std::string_view item = rest.substr(0, comma);
      const auto equals = item.find('=');
      if (equals == std::string_view::npos || equals == 0) {
        throw std::invalid_argument("bad option of model " + std::string(name) + ": " +
                                    std::string(item));
      }
      options.emplace(std::string(item.substr(0, equals)), std::string(item.substr(equals + 1)));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return found->second(options);
}

std::vector<std::string> ModelRegistry::names() const {
  std::vector<std::string> names;
  for (const auto& [name, factory] : _factories) {
    names.push_back(name);
  }
  return names;
}

long long parse_knob_integer(std::string_view knob, std::string_view text) {
  long long value = 0;
  int base = 10;
  std::string_view digits = text;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits.remove_prefix(2);
  }
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
    throw std::invalid_argument("bad value of " + std::string(knob) + ": " + std::string(text));
  }
  return value;
}

double parse_knob_number(std::string_view knob, std::string_view text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() ||
      !std::isfinite(value)) {
    throw std::invalid_argument("bad value of " + std::string(knob) + ": " + std::string(text));
  }
  return value;
}

}  // namespace dcf::sim
