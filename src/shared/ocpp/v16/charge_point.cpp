#include "ocpp/v16/charge_point.hpp"

namespace dcf::ocpp::v16 {

namespace asio = boost::asio;

asio::awaitable<std::optional<call_result::Payload>> ChargePoint::call(
    call::Payload payload, bool suppress, std::optional<std::string> unique_id) {
  const std::string name(payload_name(payload));
  toolbox::Json fields = to_field_dict(payload);
  auto calling = _call_fields(action_of(name), std::move(fields), suppress, std::move(unique_id));
  std::optional<toolbox::Json> answer = co_await std::move(calling);
  if (!answer) {
    co_return std::nullopt;
  }
  co_return call_result::Family::from_field_dict(name, *answer);
}

}  // namespace dcf::ocpp::v16
