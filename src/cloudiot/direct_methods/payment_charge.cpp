#include "src/cloudiot/direct_methods/payment_charge.hpp"

#include <cmath>
#include <cstdint>
#include <optional>

#include "src/authorization/authorization.hpp"
#include "src/authorization/exceptions.hpp"

namespace dcf::morlan::cloudiot {

using dcf::cloudiot::answer_record;
using toolbox::Json;

namespace {

constexpr const char* INVALID_PAYLOAD = "Invalid parameters in payload";

// The duration as a whole number of seconds: an integer, or a number with no fraction, within
// the range of a 64-bit integer. Booleans, texts and the rest are refused.
std::optional<std::int64_t> whole_number(const Json& value) {
  if (value.is_number_integer()) {
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return std::nullopt;
    }
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) {
    const double number = value.get<double>();
    if (std::trunc(number) == number && std::fabs(number) < 9.2e18) {
      return static_cast<std::int64_t>(number);
    }
  }
  return std::nullopt;
}

}  // namespace

StartPaymentChargeMethodHandler::StartPaymentChargeMethodHandler()
    : DirectMethod("StartPaymentChargeMethodHandler") {}

Json StartPaymentChargeMethodHandler::_execute(const Json& payload, int connector_id) {
  if (!authorization::switched_on(_ch.get_config("BASIC", "payment_mode"))) {
    return answer_record("Payment mode not activated", 400);
  }
  const auto property = payload.find("property");
  if (property == payload.end() || *property != "duration") {
    return answer_record(INVALID_PAYLOAD, 400);
  }
  const auto value = payload.find("value");
  const std::optional<std::int64_t> duration =
      value == payload.end() ? std::nullopt : whole_number(*value);
  if (!duration) {
    return answer_record(INVALID_PAYLOAD, 400);
  }
  try {
    authorization::Authorization::instance().register_pmt_start_transaction(connector_id,
                                                                            *duration);
  } catch (const authorization::StartTransactionException& e) {
    _log.error(e.what());
    return answer_record(e.what(), 400);
  }
  return answer_record("OK", 200);
}

EndPaymentChargeMethodHandler::EndPaymentChargeMethodHandler()
    : DirectMethod("EndPaymentChargeMethodHandler") {}

Json EndPaymentChargeMethodHandler::_execute(const Json& /*payload*/, int connector_id) {
  try {
    authorization::Authorization::instance().register_pmt_end_transaction(connector_id);
  } catch (const authorization::EndTransactionException& e) {
    _log.error(e.what());
    return answer_record(e.what(), 400);
  }
  return answer_record("OK", 200);
}

}  // namespace dcf::morlan::cloudiot
