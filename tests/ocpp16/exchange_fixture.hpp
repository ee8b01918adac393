#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include "config_store_fixture.hpp"
#include "ocpp/messages.hpp"
#include "ocpp/websocket_connection.hpp"
#include "ocpp16/charge_point.hpp"
#include "tests/fixtures/connection_pair.hpp"
#include "tests/fixtures/ocpp_websocket.hpp"
#include "tests/fixtures/scripted_central_system.hpp"

namespace dcf::ocpp16::testing {

// The real charge point (two connectors, recording adapters, stores on the Redis pair) linked to
// the scripted central system over a websocket on loopback, its routes as the broker merged
// them, with the payload schemas the build places beside the program.
class ChargePointExchange : public ConfigStoreTest {
 protected:
  using Link = ocpp::WebSocketConnection<boost::beast::tcp_stream>;

  void SetUp() override {
    ConfigStoreTest::SetUp();
    ocpp::set_schema_root(DCF_OCPP_SCHEMA_ROOT);
    cp = std::make_unique<ChargePoint>(loop.get_executor(),
                                       dcf::testing::RedisPair::get().persistent_socket(), ca, _ma,
                                       ChargerData{"DC-60", "SN-1", "Faxon", "2.4.1", 2});
    link = std::make_shared<Link>(
        dcf::testing::run_task(loop, dcf::testing::open_ocpp_websocket(cs.port(), "CP_1")));
    cp->set_connection(link);
    boost::asio::co_spawn(loop, cp->start(),
                          [this](std::exception_ptr) { receiving_ended = true; });
  }

  void TearDown() override {
    if (link) {
      dcf::testing::run_task(loop, link->close());
      dcf::testing::run_until(loop, [&] { return receiving_ended; });
    }
    cp.reset();
    ocpp::set_schema_root(std::string(DCF_OCPP_SCHEMA_ROOT) + "/none");
  }

  // The central system's request and the answer frame, the loop running meanwhile.
  std::string ask(const std::string& action, const toolbox::Json& payload, const std::string& id) {
    using namespace std::chrono_literals;
    auto future =
        std::async(std::launch::async, [&] { return cs.call(action, payload, {.unique_id = id}); });
    if (!dcf::testing::run_until(
            loop, [&] { return future.wait_for(0s) == std::future_status::ready; }, 80s)) {
      throw std::runtime_error("the central system's call did not end");
    }
    return future.get();
  }

  dcf::testing::ScriptedCentralSystem cs;
  boost::asio::io_context loop;
  dcf::testing::RecordingChargerAdapter ca{2};
  std::unique_ptr<ChargePoint> cp;
  std::shared_ptr<Link> link;
  bool receiving_ended = false;
};

}  // namespace dcf::ocpp16::testing
