#include "src/evse/threads/message_process.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sim/comm_module/car_notifications.hpp"
#include "src/authorization/authorization.hpp"
#include "src/evse/comm_module/warning.hpp"
#include "src/evse/framing/message_counter.hpp"
#include "src/stm32/stm32.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/src/evse/tstates/state_fixture.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/repr.hpp"

namespace dcf::evse::threads {
namespace {

namespace n = whitebeet::notifications;
using dcf::testing::LogCapture;
using sim::car::encode;
using testing::charging_store;
using testing::volatile_server;
using Bytes = std::vector<std::uint8_t>;

constexpr int V2G = 0x27;

Bytes hex(const std::string& text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

n::DCChargeParametersChanged dc_parameters(n::Value target_voltage, n::Value target_current) {
  n::DCChargeParametersChanged record{};
  record.max_voltage = std::int64_t{500};
  record.max_current = std::int64_t{200};
  record.soc = 40;
  record.target_voltage = target_voltage;
  record.target_current = target_current;
  return record;
}

// The thread of connector 0 on the recording device fakes, the real session record, flags,
// authorisation store and message counter. Tests run single passes on their own thread.
class MessageProcessTest : public testing::StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    thread = std::make_unique<MessageProcessThread>(0, wb, power_stage, *charge, stop);
    log = std::make_unique<LogCapture>("MessageProcessThread");
  }
  void TearDown() override {
    thread.reset();
    log.reset();
    StateTest::TearDown();
  }

  // The car's notification, taken and handled by one pass.
  void handle(std::uint8_t sub_id, Bytes payload) {
    wb.push_notification(sub_id, std::move(payload));
    thread->_do();
  }
  static std::uint64_t counted(int sub_id) {
    return framing::MessageCounter::instance().get_count(V2G, sub_id);
  }
  // The log lines from `first` on, at every level but debug.
  std::vector<std::string> lines() const {
    std::vector<std::string> found;
    for (const auto& line : log->lines()) {
      if (line.level > log::DEBUG) {
        found.push_back(line.message);
      }
    }
    return found;
  }
  std::vector<std::string> set_points() const {
    std::vector<std::string> found;
    for (const auto& call : calls.calls()) {
      if (call.starts_with("set_voltage(") || call.starts_with("set_current(")) {
        found.push_back(call);
      }
    }
    return found;
  }

  toolbox::Event stop;
  std::unique_ptr<MessageProcessThread> thread;
  std::unique_ptr<LogCapture> log;
};

// --- dispatch and counting ---

TEST_F(MessageProcessTest, EachSubIdGoesToItsHandlerAndIsCountedAfterIt) {
  open_request();
  struct Case {
    std::uint8_t sub_id;
    Bytes payload;
    std::string first_line;
  };
  const std::vector<Case> cases = {
      {0x80, encode(n::SessionStarted{1, hex("0102030405060708"), {}}),
       "Session started received: {'protocol': 1, 'session_id': '0102030405060708', "
       "'evcc_id': ''}"},
      {0x81, encode(n::PaymentSelected{0, {}, {}, {}, {}}), "'Payment selected' received"},
      {0x82, encode(n::AuthorizationStatusRequested{10}), "Request Authorization received"},
      {0x84, encode(n::SchedulesRequested{10, 12}), "'Request Schedules' received"},
      {0x85, encode(dc_parameters(std::int64_t{0}, std::int64_t{0})), ""},
      {0x86, {}, "Message ID not expected: 86"},
      {0x87, encode(n::CableCheckRequested{3}), "'Request Cable Check Status' received"},
      {0x88, {}, "Pre Charge Started received"},
      {0x89, encode(n::StartChargingRequested{1, 1, {}}), "Start Charging Requested received"},
      {0x8A, encode(n::StopChargingRequested{1, false}), "Request Stop Charging received"},
      // Called without its payload: any payload does.
      {0x8B, hex("ff ff ff"), "Welding Detection Started received"},
      {0x8C, encode(n::SessionStopped{0}), "Session Stop received"},
      {0x8E, encode(n::SessionError{0}), "Session Error received"},
      {0x8F, hex("01"), "Message ID not expected: 8f"},
      {0x90, {}, "Message ID not expected: 90"},
      {0x91, {}, "Message ID not expected: 91"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sub_id);
    log->clear();
    handle(c.sub_id, c.payload);
    EXPECT_EQ(counted(c.sub_id), 1u);
    if (!c.first_line.empty()) {
      ASSERT_FALSE(lines().empty());
      EXPECT_EQ(lines().front(), c.first_line);
    }
    EXPECT_TRUE(log->lines().back().message.starts_with("Sync function _do executed in "));
  }
  // Twice the same sub id: counted twice.
  handle(0x88, {});
  EXPECT_EQ(counted(0x88), 2u);
}

TEST_F(MessageProcessTest, SubId8DIsNeverTakenAndAQuietWaitChangesNothing) {
  wb.push_notification(0x8D, {});
  thread->_do();  // the fake's wait for a requested sub id ends empty
  EXPECT_EQ(counted(0x8D), 0u);
  EXPECT_TRUE(framing::MessageCounter::instance().entries().empty());
  EXPECT_TRUE(lines().empty());
}

TEST_F(MessageProcessTest, APayloadItsParserRefusesLeavesTheNotificationUncounted) {
  const std::string SHORT = "Less payload than expected!";
  struct Case {
    std::uint8_t sub_id;
    Bytes payload;
    std::string error;
  };
  const std::vector<Case> cases = {
      {0x80, {}, SHORT},
      {0x80, hex("01 0102030405060708 03 aabb"), SHORT},
      {0x81, hex("01 02 aa"), SHORT},
      {0x82, hex("00 00 0a"), SHORT},
      {0x83, hex("00 00 01"), SHORT},
      {0x84, hex("00 00 00 0a 00 0c 00"), "More payload than expected! (read: 6, length: 7)"},
      {0x85, {}, SHORT},
      {0x87, hex("00 00 00 03 00"), "More payload than expected! (read: 4, length: 5)"},
      {0x89, hex("00 00 00 01"), SHORT},
      {0x8A, hex("00 00 00 01"), SHORT},
      {0x8C, {}, SHORT},
      {0x8E, {}, SHORT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sub_id);
    wb.push_notification(c.sub_id, c.payload);
    try {
      thread->_do();
      ADD_FAILURE() << "the pass did not fail";
    } catch (const comm_module::Warning& e) {
      EXPECT_EQ(e.what(), c.error);
    }
    EXPECT_EQ(counted(c.sub_id), 0u);
  }
  // The session flag comes before the parse; nothing was registered or stored.
  EXPECT_TRUE(flags.session_started());
  EXPECT_EQ(charge->session_id(), std::nullopt);
  // Neither start nor stop was answered, no set-point sent, no flag set.
  EXPECT_TRUE(calls.calls().empty());
  EXPECT_FALSE(flags.charge_started());
  EXPECT_FALSE(flags.charge_stopped());
  EXPECT_EQ(flags.status(), whitebeet::EvseStatus::NOT_READY);
}

TEST_F(MessageProcessTest, TheLoopLogsAFailedPassAndGoesOnAtOnce) {
  thread->start();
  wb.push_notification(0x80, {});
  wb.push_notification(0x88, {});
  ASSERT_TRUE(dcf::testing::wait_until([] { return counted(0x88) == 1; }));
  stop.set();
  wb.push_notification(0x86, {});  // ends the wait under way
  thread->join();
  const auto all = lines();
  ASSERT_GE(all.size(), 4u);
  EXPECT_EQ(all[0], "Starting MessageProcessThread thread");
  EXPECT_TRUE(all[1].starts_with("Unexpected exception. Less payload than expected!")) << all[1];
  EXPECT_EQ(all[2], "Pre Charge Started received");
  EXPECT_EQ(all.back(), "MessageProcessThread finished");
  EXPECT_EQ(counted(0x80), 0u);
}

TEST_F(MessageProcessTest, AStopBeforeTheStartEndsTheThreadWithoutAReceive) {
  stop.set();
  wb.push_notification(0x88, {});
  thread->start();
  thread->join();
  EXPECT_EQ(lines(), (std::vector<std::string>{"Starting MessageProcessThread thread",
                                               "MessageProcessThread finished"}));
  EXPECT_EQ(counted(0x88), 0u);
  EXPECT_EQ(wb.receives, 0);
}

TEST_F(MessageProcessTest, AStopDuringTheWaitEndsThePassAndTheThread) {
  thread->start();
  // The first pass is waiting; the stop is seen when it ends, with the notification handled.
  ASSERT_TRUE(dcf::testing::wait_until([&] { return wb.receives == 1; }));
  stop.set();
  wb.push_notification(0x88, {});
  thread->join();
  EXPECT_EQ(lines().back(), "MessageProcessThread finished");
  EXPECT_EQ(counted(0x88), 1u);
  EXPECT_EQ(wb.receives, 1);
}

// --- session set-up ---

TEST_F(MessageProcessTest, SessionStartedStoresAndRegistersTheIdsAsHexText) {
  struct Case {
    Bytes evcc_id;
    std::string evcc_text;
  };
  for (const Case& c : {Case{hex("00 1a 2b 3c 4d 5e"), "001a2b3c4d5e"}, Case{{}, ""}}) {
    SCOPED_TRACE(c.evcc_text);
    open_request();
    handle(0x80, encode(n::SessionStarted{2, hex("01 23 45 67 89 AB CD EF"), c.evcc_id}));
    EXPECT_TRUE(flags.session_started());
    EXPECT_EQ(charge->session_id(), "0123456789abcdef");
    EXPECT_EQ(charge->evcc_id(), c.evcc_text);
    EXPECT_EQ(live()["session_id"], "0123456789abcdef");
    EXPECT_EQ(live()["evcc_id"], c.evcc_text);
    const auto request = authorization::Authorization::instance().get_auth_request(0).value();
    EXPECT_EQ(request.session_id, "0123456789abcdef");
    EXPECT_EQ(request.evcc_id, c.evcc_text);
    EXPECT_EQ(request.whitelisted, false);
    EXPECT_EQ(lines().back(),
              "Session started received: {'protocol': 2, 'session_id': "
              "'0123456789abcdef', 'evcc_id': '" +
                  c.evcc_text + "'}");
  }
  EXPECT_EQ(counted(0x80), 2u);
}

TEST_F(MessageProcessTest, SessionStartedWithoutRequestKeepsTheIdsAndIsNotCounted) {
  authorization::Authorization::instance().authorization_reset(0);
  EXPECT_THROW(handle(0x80, encode(n::SessionStarted{1, hex("0000000000000001"), hex("aa")})),
               dcf::RuntimeError);
  EXPECT_EQ(charge->session_id(), "0000000000000001");
  EXPECT_EQ(charge->evcc_id(), "aa");
  EXPECT_EQ(counted(0x80), 0u);
}

TEST_F(MessageProcessTest, PaymentSelectedLogsTheMethodAndForContractsTheCertificates) {
  handle(0x81, encode(n::PaymentSelected{0, {}, {}, {}, {}}));
  EXPECT_EQ(lines(), (std::vector<std::string>{"'Payment selected' received",
                                               "Selected payment method: 0"}));
  log->clear();
  handle(0x81, encode(n::PaymentSelected{1, hex("0a0B"), hex("ff"), Bytes{}, "DE8AAA1B2C3D4E5"}));
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "'Payment selected' received", "Selected payment method: 1",
                         "Contract certificate: 0a0b, mo_sub_ca1: ff, mo_sub_ca2: , EMAID: "
                         "DE8AAA1B2C3D4E5"}));
  EXPECT_EQ(counted(0x81), 2u);
}

n::EnergyTransferModeSelected mode_selected(std::uint8_t mode) {
  n::EnergyTransferModeSelected record{};
  record.max_voltage = std::int64_t{450};
  record.max_current = 125.5;
  record.selected_energy_transfer_mode = mode;
  record.energy_capacity = std::int64_t{60000};
  record.ready = true;
  record.soc = 35;
  return record;
}

TEST_F(MessageProcessTest, EnergyTransferModeStoresTheLimitsAndStopsAModeNotOffered) {
  n::EnergyTransferModeSelected with_limits = mode_selected(2);
  with_limits.min_current = std::int64_t{5};
  with_limits.max_power = std::int64_t{50000};
  handle(0x83, encode(with_limits));
  EXPECT_EQ(lines().back(),
            "'Energy transfer mode selected' msg: {'max_voltage': 450, 'min_current': 5, "
            "'max_current': 125.5, 'max_power': 50000, 'selected_energy_transfer_mode': 2, "
            "'energy_capacity': 60000, 'ready': True, 'error_code': 0, 'soc': 35}");
  EXPECT_EQ(calls.count("v2gEvseStopCharging("), 0u);
  EXPECT_EQ(charge->getEvMaxVoltage(), Number(450));
  EXPECT_EQ(charge->getEvMaxCurrent(), Number(125.5));
  EXPECT_EQ(live()["initial_soc"], "35");

  // Mode 4 is not offered: stopped, the SoC still stored, the earlier optional limits kept.
  n::EnergyTransferModeSelected mode_4 = mode_selected(4);
  mode_4.soc = 36;
  handle(0x83, encode(mode_4));
  EXPECT_TRUE(log->contains(log::INFO, "Energy transfer mode mismatch!"));
  EXPECT_EQ(calls.count("v2gEvseStopCharging("), 1u);
  EXPECT_EQ(charge->soc(), 36);
  EXPECT_EQ(charge->getEvMinCurrent(), Number(5));
  EXPECT_EQ(charge->getEvMaxPower(), Number(50000));

  // A refused stop is logged; the SoC is stored all the same and the notification counted.
  calls.fail("v2gEvseStopCharging(",
             std::make_exception_ptr(comm_module::Warning(
                 "Module did not accept command mod_id: 39, sub_id: 111, return code: 2")));
  mode_4.soc = 37;
  handle(0x83, encode(mode_4));
  EXPECT_TRUE(log->contains(
      log::WARNING,
      "Warning: Module did not accept command mod_id: 39, sub_id: 111, return code: 2"));
  EXPECT_EQ(charge->soc(), 37);
  EXPECT_EQ(live()["initial_soc"], "35");
  EXPECT_EQ(counted(0x83), 3u);

  // A lost link is logged at error level.
  calls.fail("v2gEvseStopCharging(", std::make_exception_ptr(dcf::ConnectionError("link down")));
  handle(0x83, encode(mode_4));
  EXPECT_TRUE(log->contains(log::ERROR, "ConnectionError: link down"));
  EXPECT_EQ(counted(0x83), 4u);
}

TEST_F(MessageProcessTest, EveryScheduleRequestIsAnsweredAndSetsTheFlag) {
  const std::string answer =
      "{'code': 0, 'schedule_tuples': [{'schedule_tuple_id': 1, 'schedules': [{'start': 0, "
      "'interval': 172800, 'power': 40000}]}]}";
  auto sub = confirmed_subscription(volatile_server(), "whitebeet-flag-change");
  handle(0x84, encode(n::SchedulesRequested{10, 12}));
  handle(0x84, encode(n::SchedulesRequested{10, 12}));
  EXPECT_EQ(calls.calls(), (std::vector<std::string>{"v2g_evse_set_schedules(" + answer + ")",
                                                     "v2g_evse_set_schedules(" + answer + ")"}));
  EXPECT_EQ(next_messages(sub, 2).size(), 2u);
  EXPECT_TRUE(flags.set_schedules_sent());
  EXPECT_EQ(lines(),
            (std::vector<std::string>{"'Request Schedules' received",
                                      "'Request Schedules' msg: {'timeout': 10, 'max_entries': 12}",
                                      "Set the schedule: " + answer, "'Request Schedules' received",
                                      "'Request Schedules' msg: {'timeout': 10, 'max_entries': 12}",
                                      "Set the schedule: " + answer}));
  EXPECT_EQ(counted(0x84), 2u);
}

TEST_F(MessageProcessTest, ARefusedScheduleSetsTheFlagAndARejectedOneDoesNot) {
  calls.fail("v2g_evse_set_schedules(",
             std::make_exception_ptr(comm_module::Warning("Module did not accept command")));
  handle(0x84, encode(n::SchedulesRequested{10, 12}));
  EXPECT_TRUE(log->contains(log::WARNING, "Warning: Module did not accept command"));
  EXPECT_TRUE(flags.set_schedules_sent());
  EXPECT_EQ(counted(0x84), 1u);

  // A power the answer cannot carry is refused before anything is sent.
  flags.set_schedules_sent(false);
  calls.clear_failures();
  volatile_server().set("static_cfg:INTERNAL.max_power_fb", -1);
  EXPECT_ANY_THROW(handle(0x84, encode(n::SchedulesRequested{10, 12})));
  EXPECT_FALSE(flags.set_schedules_sent());
  EXPECT_EQ(counted(0x84), 1u);
}

TEST_F(MessageProcessTest, TheScheduleIsBuiltAnewAtEveryRead) {
  const whitebeet::Schedules first = thread->schedule();
  volatile_server().set("static_cfg:INTERNAL.max_power_fb", 22000);
  const whitebeet::Schedules second = thread->schedule();
  EXPECT_EQ(whitebeet::schedules_text(first),
            "{'code': 0, 'schedule_tuples': [{'schedule_tuple_id': 1, 'schedules': [{'start': 0, "
            "'interval': 172800, 'power': 40000}]}]}");
  EXPECT_EQ(std::get<std::int64_t>(second.schedule_tuples[0].schedules[0].power), 22000);
}

// --- charging phase ---

TEST_F(MessageProcessTest, DcParametersSendTheClampedTargetsVoltageFirst) {
  struct Case {
    n::Value voltage;
    n::Value current;
    std::vector<std::string> set_points;
  };
  const std::vector<Case> cases = {
      {std::int64_t{400}, 55.5, {"set_voltage(400.000000)", "set_current(55.500000)"}},
      {std::int64_t{1200},
       std::int64_t{150},
       {"set_voltage(1000.000000)", "set_current(133.000000)"}},
  };
  for (const Case& c : cases) {
    calls.clear();
    handle(0x85, encode(dc_parameters(c.voltage, c.current)));
    EXPECT_EQ(set_points(), c.set_points);
  }
  EXPECT_EQ(charge->soc(), 40);
  EXPECT_EQ(charge->getEvMaxVoltage(), Number(500));
  EXPECT_EQ(counted(0x85), 2u);
}

TEST_F(MessageProcessTest, ThePowerCheckOnlyWarns) {
  charging_store().set_config("BASIC", "power", 22000, 0);
  ASSERT_TRUE(dcf::testing::wait_until([&] { return charge->evse_user_power() == 22000; }));
  const std::string warning =
      "Car amperage requested 60A too high for present voltage 400.0V. Exceeding 22000W limit.";
  struct Case {
    double present_voltage;
    std::int64_t target_current;
    bool warns;
  };
  for (const Case& c : {Case{400.0, 60, true}, Case{400.0, 55, false}, Case{0.0, 60, false}}) {
    SCOPED_TRACE(c.target_current);
    log->clear();
    calls.clear();
    charge->register_measures(c.present_voltage, 0.0);
    handle(0x85, encode(dc_parameters(std::int64_t{400}, c.target_current)));
    EXPECT_EQ(log->contains(log::WARNING, warning), c.warns);
    EXPECT_EQ(set_points().back(), "set_current(" + std::to_string(double(c.target_current)) + ")");
  }
}

TEST_F(MessageProcessTest, ANegativeTargetIsLoggedAndCounted) {
  handle(0x85, encode(dc_parameters(std::int64_t{-5}, std::int64_t{10})));
  EXPECT_EQ(lines(), (std::vector<std::string>{"Could not parse DC charge parameters data " +
                                               toolbox::py_repr_bytes(encode(dc_parameters(
                                                   std::int64_t{-5}, std::int64_t{10}))) +
                                               ". Ignoring message. Invalid target voltage: -5"}));
  EXPECT_TRUE(set_points().empty());
  EXPECT_EQ(charge->soc(), std::nullopt);
  EXPECT_EQ(counted(0x85), 1u);
}

TEST_F(MessageProcessTest, NoSetPointOnceTheChargeIsStopping) {
  using Setter = void (whitebeet::WhitebeetFlags::*)(bool);
  for (Setter stopping : std::vector<Setter>{&whitebeet::WhitebeetFlags::charge_stopped,
                                             &whitebeet::WhitebeetFlags::session_stopped,
                                             &whitebeet::WhitebeetFlags::evse_emergency_stop,
                                             &whitebeet::WhitebeetFlags::ev_emergency_stop}) {
    flags.reset();
    (flags.*stopping)(true);
    calls.clear();
    auto late = dc_parameters(std::int64_t{400}, std::int64_t{50});
    late.soc = 80;
    handle(0x85, encode(late));
    EXPECT_TRUE(set_points().empty());
    EXPECT_EQ(charge->soc(), 80);  // the car's values are still recorded
    EXPECT_TRUE(log->contains(
        log::WARNING, "Charge is stopping: target voltage 400V and target current 50A ignored"));
  }
}

TEST_F(MessageProcessTest, AFailedSetPointKeepsTheEarlierEffectsUncounted) {
  calls.fail("set_current(", std::make_exception_ptr(morlan::stm32::SpiException("no answer")));
  EXPECT_THROW(handle(0x85, encode(dc_parameters(std::int64_t{400}, std::int64_t{50}))),
               morlan::stm32::SpiException);
  EXPECT_EQ(set_points(),
            (std::vector<std::string>{"set_voltage(400.000000)", "set_current(50.000000)"}));
  EXPECT_EQ(charge->soc(), 40);
  EXPECT_EQ(counted(0x85), 0u);
}

TEST_F(MessageProcessTest, CableCheckSetsTheIsolationStatus) {
  handle(0x87, encode(n::CableCheckRequested{3}));
  EXPECT_EQ(flags.status(), whitebeet::EvseStatus::ISOLATION_MONITORING_ACTIVE);
  EXPECT_TRUE(log->contains(log::DEBUG, "Request Cable Check Status: b'\\x00\\x00\\x00\\x03'"));
  EXPECT_TRUE(calls.calls().empty());
}

TEST_F(MessageProcessTest, StartAndStopAreAnsweredAndFlaggedAlsoWhenRefused) {
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused);
    flags.reset();
    calls.clear();
    if (refused) {
      for (const char* command : {"v2gEvseStartCharging(", "v2gEvseStopCharging("}) {
        calls.fail(command, std::make_exception_ptr(comm_module::Warning("refused")));
      }
    }
    handle(0x89, encode(n::StartChargingRequested{1, 1, {{0, std::int64_t{11000}}}}));
    EXPECT_TRUE(flags.charge_started());
    handle(0x8A, encode(n::StopChargingRequested{1, false}));
    EXPECT_TRUE(flags.charge_stopped());
    EXPECT_EQ(calls.calls(),
              (std::vector<std::string>{"v2gEvseStartCharging()", "v2gEvseStopCharging()",
                                        "set_current(0.000000)", "set_voltage(0.000000)"}));
    EXPECT_EQ(log->contains(log::WARNING, "Warning: refused"), refused);
  }
  EXPECT_TRUE(log->contains(log::DEBUG,
                            "Start Charging Requested message: {'timeout': 1, "
                            "'schedule_tuple_id': 1, 'charging_profiles': [{'start': 0, "
                            "'power': 11000}]}"));
  EXPECT_TRUE(log->contains(
      log::DEBUG, "Request Stop Charging message: {'timeout': 1, 'renegotiation': False}"));
  EXPECT_EQ(counted(0x89), 2u);
  EXPECT_EQ(counted(0x8A), 2u);
}

TEST_F(MessageProcessTest, SessionStoppedSetsItsFlagOnly) {
  handle(0x8C, encode(n::SessionStopped{1}));
  EXPECT_TRUE(flags.session_stopped());
  EXPECT_TRUE(calls.calls().empty());
  EXPECT_TRUE(log->contains(log::DEBUG, "Session Stop message: {'closure_type': 1}"));
}

TEST_F(MessageProcessTest, SessionErrorsAreNamedAndAnUnknownCodeFails) {
  handle(0x8E, encode(n::SessionError{7}));
  EXPECT_EQ(lines(), (std::vector<std::string>{"Session Error received",
                                               "Session error: 7: Signature Error"}));
  log->clear();
  handle(0x8E, encode(n::SessionError{23}));
  EXPECT_EQ(lines().back(), "Session error: 23: Charge parameter timeout reached");
  log->clear();
  EXPECT_THROW(handle(0x8E, encode(n::SessionError{30})), dcf::KeyError);
  EXPECT_EQ(lines(), (std::vector<std::string>{"Session Error received"}));
  EXPECT_EQ(counted(0x8E), 2u);
}

}  // namespace
}  // namespace dcf::evse::threads
