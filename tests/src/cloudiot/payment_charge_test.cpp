// Paid charges through the real charge authorisation.
#include "src/cloudiot/direct_methods/payment_charge.hpp"

#include "tests/fixtures/log_capture.hpp"
#include "tests/src/cloudiot/command_world.hpp"

namespace dcf::morlan::cloudiot::testing {
namespace {

Json answer(const char* payload, int status) {
  return Json{{"payload", payload}, {"status", status}};
}

class PaymentCharge : public CommandTest {
 protected:
  Json start(const char* payload, int conn_id = 0) {
    return start_handler.execute(Json::parse(payload), conn_id);
  }
  Json end(int conn_id = 0, const Json& payload = Json::object()) {
    return end_handler.execute(payload, conn_id);
  }
  // Whether the connector's request holds a payment start.
  bool has_payment(int conn_id) {
    const auto request = auth().get_auth_request(conn_id);
    return request && request->pmt_transaction;
  }

  StartPaymentChargeMethodHandler start_handler;
  EndPaymentChargeMethodHandler end_handler;
  dcf::testing::LogCapture start_log{"StartPaymentChargeMethodHandler"};
  dcf::testing::LogCapture end_log{"EndPaymentChargeMethodHandler"};
};

TEST_F(PaymentCharge, TheModeIsCheckedBeforeThePayload) {
  auth().create_authorization_request(0);
  for (const char* payload : {"{}", R"({"property": "duration", "value": 60})"}) {
    EXPECT_EQ(start(payload), answer("Payment mode not activated", 400)) << payload;
  }
  EXPECT_EQ(end(), answer("Payment mode is not enabled", 400));
  EXPECT_TRUE(end_log.contains(log::ERROR, "Payment mode is not enabled"));
  EXPECT_FALSE(has_payment(0));
}

TEST_F(PaymentCharge, FaultyPayloadsAreRefusedBeforeTheAuthorisation) {
  set_switch("payment_mode", 1);
  auth().create_authorization_request(0);
  const char* invalid[] = {
      "{}",
      R"({"value": 60})",
      R"({"property": "Duration", "value": 60})",
      R"({"property": " duration", "value": 60})",
      R"({"property": null, "value": 60})",
      R"({"property": "duration"})",
      R"({"property": "duration", "value": null})",
      R"({"property": "duration", "value": "60"})",
      R"({"property": "duration", "value": true})",
      R"({"property": "duration", "value": 60.5})",
      R"({"property": "duration", "value": [60]})",
      R"({"property": "duration", "value": {"s": 60}})",
      R"({"property": "duration", "value": 1e30})",
      R"({"property": "duration", "value": 18446744073709551615})",
  };
  for (const char* payload : invalid) {
    EXPECT_EQ(start(payload), answer("Invalid parameters in payload", 400)) << payload;
  }
  // The authorisation's own range: nothing negative, nothing past the date range.
  for (const char* payload : {R"({"property": "duration", "value": -1})",
                              R"({"property": "duration", "value": 900000000000})"}) {
    EXPECT_EQ(start(payload), answer("Invalid duration", 400)) << payload;
  }
  EXPECT_TRUE(start_log.contains(log::ERROR, "Invalid duration"));
  EXPECT_FALSE(has_payment(0));
}

TEST_F(PaymentCharge, StartBindEndAndTheRefusals) {
  set_switch("payment_mode", 1);
  const char* good = R"({"property": "duration", "value": 3600, "other": "ignored"})";
  // No request on the connector.
  EXPECT_EQ(start(good, 1),
            answer("Connector 1 does not have associated authentication request", 400));
  EXPECT_EQ(end(1), answer("Connector 1 does not have associated authentication request", 400));
  // A request without a payment start.
  auth().create_authorization_request(0);
  EXPECT_EQ(end(0), answer("Connector 0 has no payment transaction", 400));

  EXPECT_EQ(start(good), answer("OK", 200));
  auto request = auth().get_auth_request(0);
  ASSERT_TRUE(request && request->pmt_transaction);
  EXPECT_EQ(request->pmt_transaction->duration, 3600);
  EXPECT_FALSE(request->pmt_transaction->end_timestamp);
  // A whole number written as a real number is the same duration; the connector is bound now.
  EXPECT_EQ(start(R"({"property": "duration", "value": 60.0})"),
            answer("Connector already bound", 400));
  EXPECT_TRUE(start_log.contains(log::ERROR, "Connector already bound"));
  EXPECT_EQ(auth().get_auth_request(0)->pmt_transaction->duration, 3600);

  EXPECT_EQ(end(0, Json::parse(R"({"property": "x"})")), answer("OK", 200));
  request = auth().get_auth_request(0);
  ASSERT_TRUE(request && request->pmt_transaction);
  EXPECT_EQ(request->pmt_transaction->duration, 3600);
  EXPECT_TRUE(request->pmt_transaction->end_timestamp);
  EXPECT_EQ(end(0), answer("OK", 200));  // an end again

  // Payment mode off after the start: the end is refused.
  set_switch("payment_mode", 0);
  EXPECT_EQ(end(0), answer("Payment mode is not enabled", 400));
}

}  // namespace
}  // namespace dcf::morlan::cloudiot::testing
