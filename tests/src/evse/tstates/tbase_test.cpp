#include <gtest/gtest.h>

#include "src/evse/comm_module/warning.hpp"
#include "src/evse/config/evse_config.hpp"
#include "src/evse/tstates/tbase.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/src/evse/tstates/state_fixture.hpp"

namespace dcf::evse::testing {
namespace {

using dcf::testing::LogCapture;
using Lines = std::vector<std::string>;

// A state that only offers the base's shared actions.
class Probe : public tstates::TBase {
 public:
  static constexpr std::string_view NAME = "T9";
  explicit Probe(const tstates::StateArgs& args) : TBase(args, NAME) {}
  using TBase::_handle_slac_success;
  using TBase::_start_charge;
  using TBase::_stop_charge;

 protected:
  void _do() override {}
};

using TBaseTest = StateTest;

TEST_F(TBaseTest, SlacSuccessStartsTheV2gServiceInOrder) {
  make<Probe>()->_handle_slac_success();
  EXPECT_EQ(calls.calls(), (Lines{"v2gSetMode(1)", "v2gEvseSetConfiguration()",
                                  "v2gEvseSetDcChargingParameters()", "v2gEvseStartListen()"}));
  const auto& config = *wb.configuration;
  EXPECT_EQ(config.evse_id_DIN, "+49*123*456*789");
  EXPECT_EQ(config.evse_id_ISO, "DE*A23*E45B*78C");
  EXPECT_EQ(config.protocol, (std::vector<int>{0, 1}));
  EXPECT_EQ(config.payment_method, (std::vector<int>{0}));
  EXPECT_EQ(config.energy_transfer_mode, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_FALSE(config.certificate_installation_support);
  EXPECT_FALSE(config.certificate_update_support);
  using Q = comm_module::Quantity;
  const auto& p = *wb.dc_parameters;
  EXPECT_EQ(p.isolation_level, 0);  // INVALID
  EXPECT_EQ(p.min_voltage, Q(charge->getEvseMinVoltage().whole()));
  EXPECT_EQ(p.min_current, Q(charge->getEvseMinCurrent().whole()));
  EXPECT_EQ(p.max_voltage, Q(std::int64_t{1000}));
  EXPECT_EQ(p.max_current, Q(std::int64_t{133}));
  EXPECT_EQ(p.max_power, Q(std::int64_t{40000}));
  EXPECT_EQ(p.peak_current_ripple, Q(0.5));
  EXPECT_EQ(p.status, 1);  // NOT_READY
  EXPECT_FALSE(p.current_regulation_tolerance);
}

TEST_F(TBaseTest, SlacSuccessStopsAtTheFirstRefusal) {
  calls.fail("v2gEvseSetConfiguration", std::make_exception_ptr(comm_module::Warning(
                                            "Module did not accept command mod_id: 39, "
                                            "sub_id: 96, return code: 4")));
  EXPECT_THROW(make<Probe>()->_handle_slac_success(), comm_module::Warning);
  EXPECT_EQ(calls.calls(), (Lines{"v2gSetMode(1)", "v2gEvseSetConfiguration()"}));
}

TEST_F(TBaseTest, StartingWithoutARequestFailsBeforeTheRecordStarts) {
  try {
    make<Probe>()->_start_charge();
    FAIL() << "started";
  } catch (const dcf::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "Connector 0 auth_req missing");
  }
  EXPECT_FALSE(charge->charge_start());
  EXPECT_EQ(backlog(), Lines{});
}

TEST_F(TBaseTest, StartMessagesCarryNoCard) {
  open_request();
  bind_card("c0ffee", "Alice");
  charge->session_id("0a1b2c3d4e5f6071");
  charge->evcc_id("00aabbccddee");
  make<Probe>()->_start_charge();
  ASSERT_TRUE(charge->charge_start());
  // 10:00:00.250 UTC is 11:00:00 in Madrid in March.
  EXPECT_EQ(backlog(), (Lines{R"({"class_name": "StartChargeCommand", )"
                              R"("date_time": "2026-03-01 11:00:00", )"
                              R"("id_charge": "0a1b2c3d4e5f6071", "evcc_id": "00aabbccddee", )"
                              R"("rfid_code": null, "rfid_name": null})"}));
}

TEST_F(TBaseTest, EndTelemetryAsTheRecordAllows) {
  struct Case {
    const char* what;
    bool started;
    std::optional<std::string> session_id;
    std::optional<std::string> tag_id;
    std::optional<std::string> tag_name;
    Lines records;
    std::string line;  // the refusal, when there is one
  };
  const std::string end = R"({"class_name": "EndChargeCommand", "date_time": )"
                          R"("2026-03-01 11:30:00", "id_charge": "0a1b2c3d4e5f6071", )"
                          R"("evcc_id": "00aabbccddee", )";
  const std::vector<Case> cases{
      {"not started",
       false,
       "0a1b2c3d4e5f6071",
       {},
       {},
       {},
       "Charge has not started. Refusing to send end charge telemetry."},
      {"no session id",
       true,
       std::nullopt,
       {},
       {},
       {},
       "Can not send send end charge telemetry without session_id."},
      {"empty session id",
       true,
       "",
       {},
       {},
       {},
       "Can not send send end charge telemetry without session_id."},
      {"no card",
       true,
       "0a1b2c3d4e5f6071",
       {},
       {},
       {end + R"("rfid_code": null, "rfid_name": null, "energy": "0.0", "energy_by_hour": "0.0"})"},
       ""},
      {"card",
       true,
       "0a1b2c3d4e5f6071",
       "c0ffee",
       "Alice",
       {end + R"("rfid_code": "c0ffee", "rfid_name": "Alice", "energy": "0.0", )"
              R"("energy_by_hour": "0.0"})"},
       ""},
      {"card without name",
       true,
       "0a1b2c3d4e5f6071",
       "c0ffee",
       std::nullopt,
       {end + R"("rfid_code": "c0ffee", "rfid_name": null, "energy": "0.0", )"
              R"("energy_by_hour": "0.0"})"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dcf::testing::RedisPair::get().flush_all();
    charge->reset();
    open_request();
    if (c.tag_id) {
      bind_card(*c.tag_id, c.tag_name);
    }
    if (c.session_id) {
      charge->session_id(*c.session_id);
    }
    charge->evcc_id("00aabbccddee");
    clock.set_time(utc_seconds(std::chrono::year{2026} / 3 / 1, std::chrono::hours(10)));
    if (c.started) {
      charge->start();
    }
    clock.set_time(utc_seconds(std::chrono::year{2026} / 3 / 1, std::chrono::hours(10),
                               std::chrono::minutes(30)));
    const LogCapture log("T9", log::WARNING);
    make<Probe>()->_stop_charge();
    EXPECT_EQ(backlog(), c.records);
    EXPECT_EQ(log.messages(), c.line.empty() ? Lines{} : Lines{c.line});
  }
}

TEST_F(TBaseTest, StoppingARunningChargeSavesItAfterQueueingTheEnd) {
  open_request();
  start_session();
  clock.advance(60.0);
  make<Probe>()->_stop_charge();
  EXPECT_EQ(backlog().size(), 1u);
  const toolbox::Json saved = stored_hash(persistent_server(), "charge-0:0a1b2c3d4e5f6071");
  EXPECT_EQ(saved["start"], "2026-03-01 10:00:00");
  EXPECT_EQ(saved["end"], "2026-03-01 10:01:00");
}

// Whatever ends a session closes it once: a second close (an unplug seen after the car's stop
// request) queues no second message and saves nothing again. The close's last sample counts the
// output held up to it.
TEST_F(TBaseTest, AChargeIsClosedOnceWithTheOutputCountedToTheClose) {
  open_request();
  start_session();
  charge->register_measures(400.0, 100.0);
  clock.advance(60.0);
  make<Probe>()->_stop_charge();
  clock.advance(5.0);
  const LogCapture log("T9", log::INFO);
  make<Probe>()->_stop_charge();
  EXPECT_EQ(log.messages(), Lines{});
  ASSERT_EQ(backlog().size(), 1u);
  EXPECT_NE(backlog()[0].find(R"("energy": "0.6666666666666666")"), std::string::npos)
      << backlog()[0];
  const toolbox::Json saved = stored_hash(persistent_server(), "charge-0:0a1b2c3d4e5f6071");
  EXPECT_EQ(saved["end"], "2026-03-01 10:01:00");
  EXPECT_EQ(saved["energy"], "666.6666666666666");
  EXPECT_EQ(persistent_server().keys("charge-0:*").size(), 1u);
}

}  // namespace
}  // namespace dcf::evse::testing
