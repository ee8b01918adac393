// How transactions end through the real charge point against the scripted central system, on the
// Redis pair with the recording adapters: a charge that the car ends and a Reset, each judged
// also by the central system's check of the record.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "system/reboot.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/record_failures.hpp"
#include "tests/ocpp16_link/link_fixture.hpp"
#include "toolbox/misc/datetime.hpp"

namespace dcf::ocpp16::testing {
namespace {

using dcf::testing::wait_until;
using std::chrono::seconds;
using S = ConnectorState;

// The payload of each received call of `action`, with the time it arrived.
struct Received {
  double t;
  Json payload;
  std::string uid;
};
std::vector<Received> received(const std::vector<Json>& record, const std::string& action) {
  std::vector<Received> found;
  for (const Event& in : calls_of(record, action)) {
    const Json frame = toolbox::parse_json(in.line["text"].get<std::string>());
    found.push_back({in.t, frame[3], frame[1].get<std::string>()});
  }
  return found;
}

std::optional<Received> first_status(const std::vector<Json>& record, std::int64_t connector,
                                     const std::string& status) {
  for (const Received& call : received(record, "StatusNotification")) {
    if (call.payload["connectorId"] == connector && call.payload["status"] == status) {
      return call;
    }
  }
  return std::nullopt;
}

// Whether the central system answered the charge point's call `uid`.
bool we_answered(const std::vector<Json>& record, const std::string& uid) {
  for (const Event& out : events_of(record, "out")) {
    if (out.line["text"].get<std::string>().starts_with("[3,\"" + uid + "\"")) {
      return true;
    }
  }
  return false;
}

double monotonic_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

class TransactionEndsTest : public LinkTest {
 protected:
  // Registered with the sender and the status loop (passes 100 ms apart) running, then
  // connector 1 charging in transaction 55.
  void charging(const std::string& minimum_status_duration) {
    set_keys(cs.url(""), "CP_1");
    put("MinimumStatusDuration", minimum_status_duration);
    ca.set_state(1, S::charging);
    build();
    on_loop([this] {
      cp->core->connector_status_manager->pass_pause = std::chrono::milliseconds(100);
      return true;
    });
    start_link(true);
    start_task("status_notification_loop");
    ASSERT_TRUE(wait_until([&] { return connection_ok(); }, seconds(20)));
    cp->tc->add_transaction(1, 55, "TAG-S", false);
    const int passes = status_passes();
    ASSERT_TRUE(wait_until([&] { return status_passes() >= passes + 3; }, seconds(20)));
  }

  // The reboot a Reset asks for, or none.
  std::optional<std::string> reset_reboot() const {
    const Json record =
        _volatile.hget(system::Reboot::_next_reboot_key, "skip_check", {.conversion = false});
    if (record.is_null()) {
      return std::nullopt;
    }
    return toolbox::parse_json(record.get<std::string>())["reason"].get<std::string>();
  }

  dcf::testing::ScriptedCentralSystem cs;
};

// The car ends its charge: the StopTransaction leaves then, stamped with that moment, while the
// Finishing status is reported only once it has lasted MinimumStatusDuration.
TEST_F(TransactionEndsTest, ACarEndedChargeStopsAtOnceWhileItsStatusWaitsItsMinimumDuration) {
  charging("8");
  const auto ended_at = std::chrono::system_clock::now();
  const double ended = monotonic_now();
  ca.set_state(1, S::finishing);

  ASSERT_TRUE(cs.wait_for_record(
      [](const auto& r) { return first_status(r, 1, "Finishing").has_value(); }, seconds(40)));
  const std::vector<Json> record = cs.record();
  const std::vector<Received> stops = received(record, "StopTransaction");
  ASSERT_EQ(stops.size(), 1u);
  const Json& stop = stops[0].payload;
  EXPECT_EQ(stop["transactionId"], 55);
  EXPECT_EQ(stop["reason"], "Local");
  // Stamped with the end, not with the status report 8 s later.
  const auto stamped = toolbox::safe_str_to_utc(stop["timestamp"].get<std::string>()).instant();
  EXPECT_LT(std::chrono::abs(stamped - std::chrono::time_point_cast<toolbox::Micros>(ended_at)),
            seconds(3))
      << stop;
  const std::optional<Received> finishing = first_status(record, 1, "Finishing");
  EXPECT_LT(stops[0].t, finishing->t);
  EXPECT_GE(finishing->t - ended, 8.0);
  EXPECT_EQ(ca.calls_of("stop_transaction").size(), 1u);
  EXPECT_EQ(dcf::testing::record_failures(cs), "");
}

// A Reset while the link is up: its StopTransaction, with the reset's reason, is answered before
// the reboot is asked for.
TEST_F(TransactionEndsTest, AResetSendsItsStopTransactionBeforeTheReboot) {
  for (const std::string type : {"Soft", "Hard"}) {
    SCOPED_TRACE(type);
    if (type == "Soft") {
      charging("0");
    } else {
      cp->tc->add_transaction(1, 56, "TAG-H", false);
      ca.set_state(1, S::charging);
    }
    _volatile.delete_(std::string(system::Reboot::_next_reboot_key));
    const std::size_t before = received(cs.record(), "StopTransaction").size();
    EXPECT_NE(cs.call("Reset", {{"type", type}}).find(R"({"status":"Accepted"})"),
              std::string::npos);
    ASSERT_TRUE(wait_until([&] { return reset_reboot().has_value(); }, seconds(30)));
    EXPECT_EQ(reset_reboot(), "ocpp_cs");
    // By then the central system had received the stop and answered it.
    const std::vector<Json> record = cs.record();
    const std::vector<Received> stops = received(record, "StopTransaction");
    ASSERT_EQ(stops.size(), before + 1);
    EXPECT_EQ(stops.back().payload["reason"], type + "Reset");
    EXPECT_TRUE(we_answered(record, stops.back().uid)) << stops.back().uid;
    EXPECT_FALSE(cp->tc->get_cached_transaction(1));
    // The statuses stay held until the reboot; the next round starts them again.
    on_loop([this] {
      cp->core->connector_status_manager->status_notification_disabled[1].clear();
      return true;
    });
  }
  EXPECT_EQ(dcf::testing::record_failures(cs), "");
}

}  // namespace
}  // namespace dcf::ocpp16::testing
