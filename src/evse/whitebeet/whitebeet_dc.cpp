// The DC charging parameters: the limits, the running update and their read-back.
#include <array>
#include <string>
#include <variant>

#include "src/evse/whitebeet/payload_reader.hpp"
#include "src/evse/whitebeet/whitebeet.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/repr.hpp"

namespace dcf::evse::whitebeet {
namespace {

void check_levels(int isolation_level, int status) {
  if (isolation_level < 0 || isolation_level > 3) {
    throw dcf::ValueError("isolation_level needs to be of type int with range 4");
  }
  if (status < 0 || status > 5) {
    throw dcf::ValueError("status needs to be of type int with range 6");
  }
}

// The printed form of an input: 1000, 0.5, (4005, 1).
std::string input_text(const ExponentialInput& value) {
  if (const auto* integer = std::get_if<std::int64_t>(&value)) {
    return std::to_string(*integer);
  }
  if (const auto* real = std::get_if<double>(&value)) {
    return toolbox::format_float(*real);
  }
  const auto& [number, power] = std::get<std::pair<std::int64_t, std::int64_t>>(value);
  return "(" + std::to_string(number) + ", " + std::to_string(power) + ")";
}

// A quantity of the station's records as the codec takes it.
ExponentialInput as_input(const comm_module::Quantity& quantity) {
  return std::visit([](auto v) { return ExponentialInput(v); }, quantity);
}

ExponentialInput as_input(const ToleranceInput& tolerance) {
  if (const auto* integer = std::get_if<std::int64_t>(&tolerance)) {
    return *integer;
  }
  return std::get<std::pair<std::int64_t, std::int64_t>>(tolerance);
}

std::string limits_text(const DcLimits& p) {
  std::string text = "{'isolation_level': " + std::to_string(p.isolation_level) +
                     ", 'min_voltage': " + input_text(p.min_voltage) +
                     ", 'min_current': " + input_text(p.min_current) +
                     ", 'max_voltage': " + input_text(p.max_voltage) +
                     ", 'max_current': " + input_text(p.max_current) +
                     ", 'max_power': " + input_text(p.max_power);
  if (p.current_regulation_tolerance) {
    text += ", 'current_regulation_tolerance': " +
            input_text(as_input(*p.current_regulation_tolerance));
  }
  text += ", 'peak_current_ripple': " + input_text(p.peak_current_ripple) +
          ", 'status': " + std::to_string(p.status) + "}";
  return text;
}

std::string update_text(const DcUpdate& p) {
  return "{'isolation_level': " + std::to_string(p.isolation_level) +
         ", 'present_voltage': " + input_text(p.present_voltage) +
         ", 'present_current': " + input_text(p.present_current) +
         ", 'max_voltage': " + input_text(p.max_voltage) +
         ", 'max_current': " + input_text(p.max_current) +
         ", 'max_power': " + input_text(p.max_power) + ", 'status': " + std::to_string(p.status) +
         "}";
}

// Writes into a fixed buffer.
class FixedWriter {
 public:
  explicit FixedWriter(std::span<std::uint8_t> buffer) : _buffer(buffer) {}
  void byte(std::uint8_t value) { _buffer[_size++] = value; }
  void value(const ExponentialInput& input) {
    const Exponential field = value_to_exponential(input);
    for (const std::uint8_t b : field) {
      byte(b);
    }
  }
  ByteView written() const { return _buffer.first(_size); }

 private:
  std::span<std::uint8_t> _buffer;
  std::size_t _size = 0;
};

}  // namespace

void Whitebeet::v2gEvseSetDcChargingParameters(const DcLimits& parameters) {
  if (_logger.is_enabled_for(log::DEBUG)) {
    _logger.debug("v2gEvseSetDcChargingParameters parameters: " + limits_text(parameters));
  }
  check_levels(parameters.isolation_level, parameters.status);
  std::array<std::uint8_t, 24> buffer{};
  FixedWriter out(buffer);
  out.byte(static_cast<std::uint8_t>(parameters.isolation_level));
  out.value(parameters.min_voltage);
  out.value(parameters.min_current);
  out.value(parameters.max_voltage);
  out.value(parameters.max_current);
  out.value(parameters.max_power);
  out.byte(parameters.current_regulation_tolerance ? 0x01 : 0x00);
  if (parameters.current_regulation_tolerance) {
    out.value(as_input(*parameters.current_regulation_tolerance));
  }
  out.value(parameters.peak_current_ripple);
  out.byte(static_cast<std::uint8_t>(parameters.status));
  _sendReceiveAck(v2g_mod_id, v2g_sub_evse_set_dc_charging_parameters, out.written());
}

void Whitebeet::v2gEvseSetDcChargingParameters(
    const comm_module::DcChargingParameters& parameters) {
  const auto input = [](const comm_module::Quantity& q) { return as_input(q); };
  DcLimits limits;
  limits.isolation_level = parameters.isolation_level;
  limits.min_voltage = input(parameters.min_voltage);
  limits.min_current = input(parameters.min_current);
  limits.max_voltage = input(parameters.max_voltage);
  limits.max_current = input(parameters.max_current);
  limits.max_power = input(parameters.max_power);
  if (parameters.current_regulation_tolerance) {
    const auto* whole = std::get_if<std::int64_t>(&*parameters.current_regulation_tolerance);
    if (whole == nullptr) {
      throw dcf::ValueError(
          "current_regulation_tolerance needs to be of type int or tuple(int, int)");
    }
    limits.current_regulation_tolerance = *whole;
  }
  limits.peak_current_ripple = input(parameters.peak_current_ripple);
  limits.status = parameters.status;
  v2gEvseSetDcChargingParameters(limits);
}

void Whitebeet::v2gEvseUpdateDcChargingParameters(const DcUpdate& parameters) {
  if (_logger.is_enabled_for(log::DEBUG)) {
    _logger.debug("v2gEvseUpdateDcChargingParameters parameters: " + update_text(parameters));
  }
  check_levels(parameters.isolation_level, parameters.status);
  std::array<std::uint8_t, 20> buffer{};
  FixedWriter out(buffer);
  out.byte(static_cast<std::uint8_t>(parameters.isolation_level));
  out.value(parameters.present_voltage);
  out.value(parameters.present_current);
  out.byte(0x01);
  out.value(parameters.max_voltage);
  out.byte(0x01);
  out.value(parameters.max_current);
  out.byte(0x01);
  out.value(parameters.max_power);
  out.byte(static_cast<std::uint8_t>(parameters.status));
  _sendReceiveAck(v2g_mod_id, v2g_sub_evse_update_dc_charging_parameters, out.written(),
                  {.timeout = RUNNING_ANSWER_WAIT});
}

void Whitebeet::v2gEvseUpdateDcChargingParameters(const comm_module::DcChargingUpdate& parameters) {
  v2gEvseUpdateDcChargingParameters(DcUpdate{
      parameters.isolation_level, as_input(parameters.present_voltage),
      as_input(parameters.present_current), as_input(parameters.max_voltage),
      as_input(parameters.max_current), as_input(parameters.max_power), parameters.status});
}

DcParametersReadBack Whitebeet::v2gEvseGetDCChargingParameters() {
  const Frame answer =
      _sendReceiveAck(v2g_mod_id, v2g_sub_evse_get_dc_charging_parameters, std::nullopt);
  return read_dc_parameters(answer.payload(), answer.payload_len());
}

DcParametersReadBack read_dc_parameters(ByteView payload, std::size_t length) {
  PayloadReader reader(payload, length);
  const auto optional_value = [&]() -> std::optional<PhysicalValue> {
    if (reader.read_int(1) != 1) {
      return std::nullopt;
    }
    return reader.read_exponential();
  };
  DcParametersReadBack record{};
  record.code = reader.read_int(1);
  record.isolation_level = reader.read_int(1);
  record.min_voltage = reader.read_exponential();
  record.min_current = reader.read_exponential();
  record.max_voltage = reader.read_exponential();
  record.max_current = reader.read_exponential();
  record.max_power = reader.read_exponential();
  record.current_regulation_tolerance = optional_value();
  record.peak_current_ripple = reader.read_exponential();
  record.present_voltage = optional_value();
  record.present_current = optional_value();
  record.status = reader.read_int(1);
  return record;
}

}  // namespace dcf::evse::whitebeet
