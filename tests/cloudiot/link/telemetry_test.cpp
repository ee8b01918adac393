// Telemetry delivery at the hub simulator: body, message id, "environment", retries, cancellation.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include "cloudiot/command/charge_commands.hpp"
#include "cloudiot/command/payment_commands.hpp"
#include "tests/cloudiot/link/link_world.hpp"
#include "tests/fixtures/files.hpp"
#include "toolbox/uuid.hpp"

namespace dcf::cloudiot::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Json = toolbox::Json;
using command::EndChargeArgs;
using command::EndChargeCommand;

class TelemetryTest : public LinkTest {
 protected:
  void SetUp() override { connect_all(); }
  void TearDown() override { queues().volatile_ri.set("static_cfg:IOT.environment", Json("")); }

  static EndChargeCommand end_charge() {
    return EndChargeCommand(EndChargeArgs{"0a1b", 12.0, "4.5|7.5",
                                          *toolbox::fromisoformat("2024-03-05T08:00:00"), "",
                                          "04a23b1c", "Jos\u00e9"});
  }
  std::size_t lines_starting(const dcf::testing::LogCapture& capture, const std::string& start) {
    const auto lines = capture.messages();
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(start, 0) == 0; }));
  }
};

TEST_F(TelemetryTest, TheHubGetsTheBodyAFreshIdAndTheEnvironment) {
  dcf::testing::LogCapture log("EndChargeCommand");
  for (const char* environment : {"staging", ""}) {
    SCOPED_TRACE(environment);
    hub.control({"clear"});
    queues().volatile_ri.set("static_cfg:IOT.environment", Json(environment));
    EndChargeCommand end = end_charge();
    EXPECT_TRUE(run(end.send(1)));
    EXPECT_TRUE(run(end.send(1)));
    const auto messages = hub.wait_messages(2, DEVICES[1]);
    ASSERT_EQ(messages.size(), 2u);
    for (const auto& message : messages) {
      EXPECT_EQ(message["body"],
                R"({"datetime": "2024-03-05 08:00:00", "idCharge": "0a1b", "energy": "12.0", )"
                R"("energyByHour": "4.5|7.5", "rfidCode": "04a23b1c", "rfidName": "Jos\u00e9", )"
                R"("method": "endcharge"})");
      EXPECT_TRUE(toolbox::is_canonical_uuid(message["message_id"].get<std::string>()));
      EXPECT_EQ(message["properties"],
                Json::parse(std::string(R"({"environment": ")") + environment + "\"}"));
    }
    EXPECT_NE(messages[0]["message_id"], messages[1]["message_id"]);
  }
  EXPECT_EQ(lines_starting(log, "Telemetry message sent successfully"), 4u);
  EXPECT_EQ(lines_starting(log, "Error sending telemetry message: "), 0u);
}

TEST_F(TelemetryTest, HeldBackAcknowledgementsAreRetriedWithTheSameId) {
  dcf::testing::LogCapture log("RfidPayment");
  command::RfidPayment payment(*toolbox::fromisoformat("2024-03-05T08:00:00"), "04a23b1c");
  hub.control({"fault", DEVICES[0], "hold", "on"});
  auto sent = loop.start(payment.send(0));
  const bool failed_twice = dcf::testing::wait_until(
      [&] { return lines_starting(log, "Error sending telemetry message: ") >= 2; }, 30s);
  hub.control({"fault", DEVICES[0], "hold", "off"});
  ASSERT_TRUE(failed_twice);
  ASSERT_EQ(sent.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(sent.get());
  EXPECT_EQ(lines_starting(log, "Error sending telemetry message: "), 2u);
  EXPECT_EQ(lines_starting(log, "Telemetry message sent successfully"), 1u);
  // The broker takes the three attempts once released, all with the one id.
  auto messages = hub.wait_messages(3, DEVICES[0]);
  EXPECT_EQ(messages.size(), 3u);
  const Json id = messages.front()["message_id"];
  for (const auto& message : messages) {
    EXPECT_EQ(message["message_id"], id);
  }
  hub.control({"clear"});
  EXPECT_TRUE(run(payment.send(0)));
  messages = hub.wait_messages(1, DEVICES[0]);
  EXPECT_NE(messages.back()["message_id"], id);
}

TEST_F(TelemetryTest, ACancellationDuringThePauseEndsTheCallSilently) {
  dcf::testing::LogCapture log("RfidPayment");
  const LinkSettings kept = CloudIoTHandler::settings();
  LinkSettings long_pause = kept;
  long_pause.retry_pause = 60s;
  CloudIoTHandler::set_settings(long_pause);
  command::RfidPayment payment(*toolbox::fromisoformat("2024-03-05T08:00:00"), "04a23b1c");
  hub.control({"fault", DEVICES[0], "hold", "on"});
  asio::cancellation_signal cancel;
  auto sent = asio::co_spawn(loop.io(), payment.send(0),
                             asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  const bool failed = dcf::testing::wait_until(
      [&] { return lines_starting(log, "Error sending telemetry message: ") == 1; }, 30s);
  asio::post(loop.io(), [&] { cancel.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(sent.wait_for(10s), std::future_status::ready);
  hub.control({"fault", DEVICES[0], "hold", "off"});
  CloudIoTHandler::set_settings(kept);
  ASSERT_TRUE(failed);
  EXPECT_THROW(sent.get(), boost::system::system_error);
  EXPECT_EQ(lines_starting(log, "Telemetry message sent successfully"), 0u);
  EXPECT_EQ(lines_starting(log, "Error sending telemetry message: "), 1u);
}

TEST_F(TelemetryTest, AConnectorWithoutClientFailsBeforeAnyAttempt) {
  dcf::testing::LogCapture log("RfidPayment");
  command::RfidPayment payment(*toolbox::fromisoformat("2024-03-05T08:00:00"), "04a23b1c");
  EXPECT_THROW(run(payment.send(2)), IndexError);
  EXPECT_EQ(lines_starting(log, "Error sending telemetry message: "), 0u);
}

}  // namespace
}  // namespace dcf::cloudiot::testing
