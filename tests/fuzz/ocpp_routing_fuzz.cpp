// Arbitrary received texts through the endpoint's route_message on the in-memory connection: it
// never fails while the connection is open, a request (also one that cannot be read whole but
// whose id can) with an id of at most 36 characters gets exactly one answer, which is a valid
// CallResult or CallError frame with the request's unique id, and anything else gets none.
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "log/logger.hpp"
#include "ocpp/v16/charge_point.hpp"
#include "tests/fixtures/connection_pair.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/fuzz/fuzz_check.hpp"
#include "toolbox/utf8.hpp"

namespace {

namespace asio = boost::asio;
using dcf::fuzz::require;
using namespace dcf::ocpp;
using namespace dcf::ocpp::v16;

// The log lines are written (and so masked) but kept nowhere.
class Discard : public dcf::log::Handler {
 public:
  void handle(const dcf::log::LogRecord&) noexcept override {}
};

// Handlers plain and awaited, answers valid and not, failures of both kinds, hooks.
class Station : public v16::ChargePoint {
 public:
  Station(asio::any_io_executor loop, std::shared_ptr<Connection> connection)
      : v16::ChargePoint(std::move(loop), "CP-F", std::move(connection)) {
    route_map = create_route_map(*this);
  }

  static RouteTable<Station> routes() {
    RouteTable<Station> table;
    table.on(Action::Reset, &Station::on_reset);
    table.on(Action::RemoteStartTransaction, &Station::on_remote_start);
    table.on(Action::DataTransfer, &Station::on_data_transfer, {.skip_schema_validation = true});
    table.on(Action::ChangeConfiguration, &Station::on_change_configuration);
    table.after(Action::ChangeConfiguration, &Station::after_change_configuration);
    table.after(Action::ClearCache, &Station::after_clear_cache);
    return table;
  }

 private:
  call_result::ResetPayload on_reset(const call::ResetPayload& request) {
    return call_result::ResetPayload(request.type.text() == "Hard" ? "Accepted" : "Maybe");
  }

  asio::awaitable<call_result::RemoteStartTransactionPayload> on_remote_start(
      call::RemoteStartTransactionPayload request) {
    const auto executor = co_await asio::this_coro::executor;
    co_await asio::post(executor, asio::use_awaitable);
    if (request.id_tag.starts_with("x")) {
      throw GenericError("refused", Json{{"tag", request.id_tag}});
    }
    co_return call_result::RemoteStartTransactionPayload("Accepted");
  }

  call_result::DataTransferPayload on_data_transfer(const call::DataTransferPayload& request) {
    if (request.vendor_id.empty()) {
      throw std::runtime_error("no vendor");
    }
    return call_result::DataTransferPayload("Accepted", request.data);
  }

  call_result::ChangeConfigurationPayload on_change_configuration(
      const call::ChangeConfigurationPayload&) {
    return call_result::ChangeConfigurationPayload("Accepted");
  }

  asio::awaitable<void> after_change_configuration(call::ChangeConfigurationPayload request) {
    if (request.key.size() % 2 == 1) {
      throw std::runtime_error("odd hook");
    }
    co_return;
  }

  void after_clear_cache(const call::ClearCachePayload&) {}
};

struct World {
  dcf::testing::TempDir root{"ocpp_routing_fuzz"};
  asio::io_context loop;
  dcf::testing::ConnectionPair pair;
  Station station{loop.get_executor(), pair.station()};

  World() {
    const std::string status = R"({"type": "object", "properties": {"status": {"type": "string",
        "enum": ["Accepted", "Rejected"]}}, "additionalProperties": false, "required": ["status"]})";
    root.write("v16/schemas/Reset.json", R"({"type": "object", "properties": {"type": {"type":
        "string", "enum": ["Hard", "Soft"]}}, "additionalProperties": false, "required": ["type"]})");
    root.write("v16/schemas/ResetResponse.json", status);
    root.write("v16/schemas/RemoteStartTransaction.json", R"({"type": "object", "properties": {
        "idTag": {"type": "string", "maxLength": 20}, "connectorId": {"type": "integer"},
        "chargingProfile": {"type": "object", "properties": {"limit": {"type": "number",
        "multipleOf": 0.1}}}}, "additionalProperties": false, "required": ["idTag"]})");
    root.write("v16/schemas/RemoteStartTransactionResponse.json", status);
    root.write("v16/schemas/ChangeConfiguration.json", R"({"type": "object", "properties": {
        "key": {"type": "string", "maxLength": 50}, "value": {"type": "string",
        "maxLength": 500}}, "additionalProperties": false, "required": ["key", "value"]})");
    root.write("v16/schemas/ChangeConfigurationResponse.json", status);
    root.write("v16/schemas/ClearCache.json", R"({"type": "object"})");
    set_schema_root(root.path());
    dcf::log::Logger& log = dcf::log::get_logger("ocpp");
    log.add_handler(std::make_shared<Discard>());
    log.set_propagate(false);
    log.set_level(dcf::log::DEBUG);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World world;
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    dcf::testing::run_task(world.loop, world.station.route_message(text));
    world.loop.poll();  // the after-hooks' tasks
  } catch (const std::exception& e) {
    dcf::fuzz::fail(std::string("route_message failed: ") + e.what());
  }

  const std::vector<std::string> answers = world.pair.peer()->take_pending();
  std::optional<Frame> received;
  try {
    received = unpack(text);
  } catch (const OCPPError&) {
  }
  const Call* call = received ? std::get_if<Call>(&*received) : nullptr;
  // A request that cannot be read whole is answered under its id when that can be read.
  const std::optional<FrameHead> head = received ? std::nullopt : readable_head(text);
  const std::optional<std::string> readable_id =
      head && head->type == MessageType::Call ? std::optional(head->unique_id) : std::nullopt;
  const Json wanted_id = call != nullptr ? call->unique_id
                         : readable_id   ? Json(*readable_id)
                                         : Json();
  // Only an id that an answer may echo is answered.
  const bool echoable = !wanted_id.is_string() ||
                        dcf::toolbox::utf8::code_points(wanted_id.get_ref<const std::string&>()) <=
                            UNIQUE_ID_MAX_CHARS;
  require(answers.size() == ((call != nullptr || readable_id) && echoable ? 1u : 0u),
          "not one answer per request");
  for (const std::string& answer : answers) {
    Frame frame;
    try {
      frame = unpack(answer);
    } catch (const OCPPError&) {
      dcf::fuzz::fail("an answer that is no frame: " + answer);
    }
    require(!std::holds_alternative<Call>(frame), "a request sent as an answer");
    const Json& id = std::holds_alternative<CallResult>(frame)
                         ? std::get<CallResult>(frame).unique_id
                         : std::get<CallError>(frame).unique_id;
    require(dcf::fuzz::same_json(id, wanted_id), "an answer with another unique id");
    if (const auto* error = std::get_if<CallError>(&frame)) {
      require(error->error_code.is_string() && error->error_description.is_string() &&
                  error->error_details && error->error_details->is_object(),
              "a malformed error answer");
    } else {
      require(std::get<CallResult>(frame).payload.is_object(), "an answer that is no object");
    }
  }
  return 0;
}
