#pragma once

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ocpp/charge_point.hpp"
#include "ocpp/v16/enums.hpp"
#include "ocpp/v16/families.hpp"
#include "ocpp/v16/received_payload.hpp"

namespace dcf::ocpp::v16 {

// The endpoint of OCPP 1.6: every payload is validated against the 1.6 schemas, and the answer
// to one of the station's requests is built as the record of the same name in the response
// family. Constructed as the layer's endpoint.
class ChargePoint : public ocpp::ChargePoint {
 public:
  using _call = call::Family;
  using _call_result = call_result::Family;
  static constexpr std::string_view OCPP_VERSION = "1.6";

  using ocpp::ChargePoint::ChargePoint;

  // Sends the request record and waits for its answer: the response record of the same name,
  // built from the answer's top-level entries (nested objects and lists stay JSON), or nullopt
  // when the answer is a CallError and `suppress` holds. The request goes out under `unique_id`,
  // or a fresh UUID when none is given, once the calls that asked before have ended. Raises what
  // the outgoing side raises (validation of the request or the answer, dcf::TimeoutError, the
  // CallError's OCPPError when not suppressed, a failure of the connection), and dcf::TypeError
  // when the answer does not fit the record. Runs on the endpoint's loop.
  template <class Request>
  requires requires { typename ResponseOf<Request>::type; }
  boost::asio::awaitable<std::optional<response_t<Request>>> call(
      Request payload, bool suppress = true, std::optional<std::string> unique_id = std::nullopt) {
    toolbox::Json fields = payload.to_field_dict();
    auto calling =
        _call_fields(action_of(Request::NAME), std::move(fields), suppress, std::move(unique_id));
    std::optional<toolbox::Json> answer = co_await std::move(calling);
    if (!answer) {
      co_return std::nullopt;
    }
    co_return response_t<Request>::from_field_dict(*answer);
  }

  // The same for a request held as any record of the family (as the outbound queue rebuilds it
  // from its name and field dictionary); the answer is the response record of that name.
  boost::asio::awaitable<std::optional<call_result::Payload>> call(
      call::Payload payload, bool suppress = true,
      std::optional<std::string> unique_id = std::nullopt);

 protected:
  std::string_view _ocpp_version() const override { return OCPP_VERSION; }
  // The actions of OCPP 1.6 with its security extension (the Action enumeration).
  bool _knows_action(std::string_view action) const override {
    return find_by_text<Action>(action).has_value();
  }

 private:
  // The action of a request record's name: the name less its last seven characters, "Payload".
  static std::string action_of(std::string_view record_name) {
    return std::string(
        record_name.substr(0, record_name.size() - std::min<std::size_t>(record_name.size(), 7)));
  }
};

}  // namespace dcf::ocpp::v16
