/*
 * Drives the thread that takes the module's session notifications and turns them into flags,
 * charge values, authorisation data, set-points and answers to the module. A notification is
 * received, dispatched by its sub id, parsed, handled and then counted; if the pass throws it
 * stays uncounted, so the counter tells a test that handling is complete. Most tests queue a
 * notification and run one pass on their own thread, while a few start the loop. Effects are read
 * back from the simulators' trace, the live record, the flags and the log. The last group uses
 * recording fakes to make chosen calls fail and to place a stop inside a wait.
 */
#include "src/evse/threads/message_process.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "redis_utils/listener_thread.hpp"
#include "src/authorization/authorization.hpp"
#include "src/evse/comm_module/warning.hpp"
#include "src/evse/config/evse_config.hpp"
#include "src/evse/framing/message_counter.hpp"
#include "src/stm32/stm32.hpp"
#include "tests/evse/whitebeet/car_records.hpp"
#include "tests/fixtures/connector.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/src/evse/tstates/state_fixture.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/repr.hpp"

namespace dcf::evse::threads {
namespace {

namespace n = whitebeet::notifications;
using dcf::testing::LogCapture;
using testing::charging_store;
using testing::volatile_server;
using whitebeet::testing::car_bytes;
using Bytes = std::vector<std::uint8_t>;

// The service id of the session notifications, and the first half of the key under which they are
// counted.
constexpr int V2G = 0x27;

// Spaces may stand between the pairs of digits, and either case is read: "01 aB" gives 0x01 and
// 0xab. A single digit left at the end is dropped, and text that is not hexadecimal makes
// std::stoi throw.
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

// Only the targets vary between tests; the fields not named here are zero or empty. The SoC of 40
// is fixed, so a test that needs to recognise its own message changes it afterwards.
n::DCChargeParametersChanged dc_parameters(n::Value target_voltage, n::Value target_current) {
  n::DCChargeParametersChanged record{};
  record.max_voltage = std::int64_t{500};
  record.max_current = std::int64_t{200};
  record.soc = 40;
  record.target_voltage = target_voltage;
  record.target_current = target_current;
  return record;
}

// The optional limits such as min_current and max_power stay absent, which lets a test check what
// happens to values stored earlier.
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

// Lower-case hexadecimal of the bytes, or "-" for none, as the module model's commands take them.
std::string hex_of(const Bytes& bytes) {
  std::string text;
  for (const std::uint8_t b : bytes) {
    text += fmt::format("{:02x}", b);
  }
  return text.empty() ? "-" : text;
}

// The counter is a singleton, so this sees what a pass on the test's thread as well as the running
// loop has counted.
std::uint64_t counted(int sub_id) {
  return framing::MessageCounter::instance().get_count(V2G, sub_id);
}

// The lines of a capture at every level but debug.
std::vector<std::string> lines_of(const LogCapture& log) {
  std::vector<std::string> found;
  for (const auto& line : log.lines()) {
    // This also removes the timing line that ends a pass, as it is written at debug level. Tests
    // that want it read the capture directly.
    if (line.level > log::DEBUG) {
      found.push_back(line.message);
    }
  }
  return found;
}

// The thread of connector 0 on the connector fixture: the real drivers on the simulated module
// and power stage. Tests run single passes on their own thread.
class MessageProcessTest : public dcf::testing::ConnectorTest {
 protected:
  void SetUp() override {
    // The base fixture has to be set up first, since the thread is built on its drivers and
    // charge.
    ConnectorTest::SetUp();
    thread =
        std::make_unique<MessageProcessThread>(conn_id, *whitebeet, *output, *charge, stop_event);
    log = std::make_unique<LogCapture>("MessageProcessThread");
  }
  void TearDown() override {
    // A wait under way ends at once with the driver's stop.
    stop_event.set();
    whitebeet->stop();
    // Goes before the capture and the base fixture: the thread uses the drivers that the latter
    // takes down.
    thread.reset();
    log.reset();
    ConnectorTest::TearDown();
  }

  // The car's notification as the module forwards it.
  void send(std::uint8_t sub_id, const Bytes& payload) const {
    module({"notify", "0x27", fmt::format("{:#x}", sub_id), hex_of(payload)});
  }
  // The car's notification, taken and handled by one pass.
  void handle(std::uint8_t sub_id, const Bytes& payload) {
    // Queued before the pass, so the pass finds it waiting and need not sit out its wait. Whatever
    // the handler throws reaches the test.
    send(sub_id, payload);
    thread->_do();
  }
  // The module answers the next request of that sub id of the V2G service with this status.
  void refuse_next(std::uint8_t sub_id, int status = 2) const {
    // Any status but 0 is a refusal; the default 2 is what the warnings quote as "return code:
    // 0x2".
    module({"answer", "0x27", fmt::format("{:#x}", sub_id), "raw", fmt::format("{:02x}", status)});
  }
  std::vector<std::string> lines() const { return lines_of(*log); }
  // The set-points the board was sent, in order: "voltage 400.0", "current 55.5".
  std::vector<std::string> set_points() const {
    std::vector<std::string> found;
    for (const std::string& line : sim.trace_lines()) {
      std::istringstream in(line);
      std::string stamp, device, event, data;
      in >> stamp >> device >> event >> data;
      // A write request: header 22 2c, write of 4, destination 0, command 0 or 1, value.
      if (device == "spi0.0" && event == "write" && data.size() >= 14 &&
          (data.starts_with("222c040000") || data.starts_with("222c040001"))) {
        // The ten digits before the value hold the header and the command, whose last digit tells
        // voltage from current. The value is in tenths: 222c0400000fa0 carries 0x0fa0 = 4000 and
        // becomes "voltage 400.0". The cast to 16 signed bits below restores the sign of a
        // negative value.
        const int tenths = std::stoi(data.substr(10, 4), nullptr, 16);
        found.push_back(fmt::format("{} {:.1f}", data[9] == '0' ? "voltage" : "current",
                                    static_cast<std::int16_t>(tenths) / 10.0));
      }
    }
    return found;
  }
  // The payloads of the V2G requests of that sub id the module took, as spaced hex.
  std::vector<std::string> module_payloads(std::uint8_t sub_id) const {
    // The trailing space belongs to the pattern. After it come the two digits of the request id
    // and another space, which is why three more characters are skipped. A request without a
    // payload still gives an entry, an empty one, so the number of requests stays right.
    const std::string ids = fmt::format("> 27 {:02x} ", sub_id);
    std::vector<std::string> found;
    for (const std::string& line : sim.trace_lines()) {
      const auto at = line.find(ids);
      if (at != std::string::npos) {
        // Behind the request id.
        found.push_back(at + ids.size() + 3 <= line.size() ? line.substr(at + ids.size() + 3)
                                                           : std::string());
      }
    }
    return found;
  }
  // Session start writes its ids into the open request of connector 0 and throws when there is
  // none.
  static void open_request() {
    authorization::Authorization::instance().create_authorization_request(0);
  }

  std::unique_ptr<MessageProcessThread> thread;
  std::unique_ptr<LogCapture> log;
};

// --- dispatch and counting ---

TEST_F(MessageProcessTest, EachSubIdGoesToItsHandlerAndIsCountedAfterIt) {
  // Needed by the first row, whose handler registers the session ids in it.
  open_request();
  struct Case {
    std::uint8_t sub_id;
    Bytes payload;
    std::string first_line;  // empty: none but the timing line
  };
  // The sub ids without a handler, 0x86 and 0x8f to 0x91, are logged as unexpected and counted all
  // the same. 0x8d is left out because a pass never takes it.
  const std::vector<Case> cases = {
      {0x80, car_bytes(n::SessionStarted{1, hex("0102030405060708"), {}}),
       "Session started received: {'protocol': 1, 'session_id': '0102030405060708', "
       "'evcc_id': ''}"},
      {0x81, car_bytes(n::PaymentSelected{0, {}, {}, {}, {}}), "'Payment selected' received"},
      {0x82, car_bytes(n::AuthorizationStatusRequested{10}), "Request Authorization received"},
      {0x83, car_bytes(mode_selected(0)), "'Energy transfer mode selected' received"},
      {0x84, car_bytes(n::SchedulesRequested{10, 12}), "'Request Schedules' received"},
      {0x85, car_bytes(dc_parameters(std::int64_t{0}, std::int64_t{0})), ""},
      {0x86, {}, "Message ID not expected: 86"},
      {0x87, car_bytes(n::CableCheckRequested{3}), "'Request Cable Check Status' received"},
      // An empty payload is dispatched like any other.
      {0x88, {}, "Pre Charge Started received"},
      {0x89, car_bytes(n::StartChargingRequested{1, 1, {}}), "Start Charging Requested received"},
      {0x8A, car_bytes(n::StopChargingRequested{1, false}), "Request Stop Charging received"},
      // Called without its payload: any payload does.
      {0x8B, hex("ff ff ff"), "Welding Detection Started received"},
      {0x8C, car_bytes(n::SessionStopped{0}), "Session Stop received"},
      {0x8E, car_bytes(n::SessionError{0}), "Session Error received"},
      {0x8F, hex("01"), "Message ID not expected: 8f"},
      {0x90, {}, "Message ID not expected: 90"},
      {0x91, {}, "Message ID not expected: 91"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sub_id);
    log->clear();
    handle(c.sub_id, c.payload);
    // Each sub id stands in the table once, so exactly one is expected although the counter is not
    // reset between rows.
    EXPECT_EQ(counted(c.sub_id), 1u);
    if (!c.first_line.empty()) {
      ASSERT_FALSE(lines().empty());
      EXPECT_EQ(lines().front(), c.first_line);
    }
    // The timing line must come last, so it is looked up in the full capture and not in the
    // filtered lines.
    EXPECT_TRUE(log->lines().back().message.starts_with("Sync function _do executed in "));
  }
  // Twice the same sub id: counted twice.
  handle(0x88, {});
  EXPECT_EQ(counted(0x88), 2u);
}

// The notification is sent but the pass does not take it, so the wait runs to its end. Such a pass
// must leave neither a count nor a line above debug.
TEST_F(MessageProcessTest, SubId8DIsNeverTakenAndAQuietWaitChangesNothing) {
  send(0x8D, {});
  thread->_do();  // ends after its wait without a notification
  EXPECT_TRUE(framing::MessageCounter::instance().entries().empty());
  EXPECT_TRUE(lines().empty());
  // The 5 is the length of the full wait, which shows that nothing ended it early.
  EXPECT_TRUE(log->lines().back().message.starts_with("Sync function _do executed in 5."));
}

// Sends payloads that are too short or too long for their sub id. The pass has to fail with the
// parser's message and leave the count at zero, whatever the handler did before parsing.
TEST_F(MessageProcessTest, APayloadItsParserRefusesLeavesTheNotificationUncounted) {
  open_request();
  const std::string SHORT = "Less payload than expected!";
  struct Case {
    std::uint8_t sub_id;
    Bytes payload;
    std::string error;
  };
  // In the second row the length byte announces three bytes of evcc_id but two follow. The 0x84
  // row has one byte too many: four for the timeout and two for the entries make the 6 read,
  // against a length of 7.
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
    send(c.sub_id, c.payload);
    // Caught by hand and not with EXPECT_THROW, because the text of the exception is compared as
    // well.
    try {
      thread->_do();
      ADD_FAILURE() << "the pass did not fail";
    } catch (const comm_module::Warning& e) {
      EXPECT_EQ(e.what(), c.error);
    }
    EXPECT_EQ(counted(c.sub_id), 0u);
  }
  // The session flag comes before the parse; nothing was registered or stored.
  EXPECT_TRUE(flags->session_started());
  EXPECT_EQ(charge->session_id(), std::nullopt);
  EXPECT_EQ(authorization::Authorization::instance().get_auth_request(0).value().session_id,
            std::nullopt);
  // Neither start nor stop was answered and no flag set; the stop request, unreadable as it
  // is, still brought the output to zero and holds it there.
  EXPECT_EQ(module_requests(0x27, 0x6E) + module_requests(0x27, 0x6F), 0);
  EXPECT_EQ(set_points(), (std::vector<std::string>{"current 0.0", "voltage 0.0"}));
  EXPECT_TRUE(output->stopped());
  EXPECT_FALSE(flags->charge_started());
  EXPECT_FALSE(flags->charge_stopped());
  EXPECT_EQ(flags->status(), whitebeet::EvseStatus::NOT_READY);
}

TEST_F(MessageProcessTest, TheLoopLogsAFailedPassAndGoesOnAtOnce) {
  // Both are queued before the start: the first makes its pass fail, and the second shows that the
  // loop survived it.
  send(0x80, {});
  send(0x88, {});
  thread->start();
  ASSERT_TRUE(dcf::testing::wait_until([] { return counted(0x88) == 1; }));
  // Set before the last notification. In the other order the loop could take that one, miss the
  // stop and begin another full wait.
  stop_event.set();
  send(0x86, {});  // ends the wait under way
  thread->join();
  const auto all = lines();
  // Needed for the indices below. A line for 0x86 may or may not stand before the last one,
  // depending on whether a wait was under way when the stop came, so it is not checked.
  ASSERT_GE(all.size(), 4u);
  EXPECT_EQ(all[0], "Starting MessageProcessThread thread");
  EXPECT_TRUE(all[1].starts_with("Unexpected exception. Less payload than expected!")) << all[1];
  EXPECT_EQ(all[2], "Pre Charge Started received");
  EXPECT_EQ(all.back(), "MessageProcessThread finished");
  EXPECT_EQ(counted(0x80), 0u);
}

// The event is looked at before the first receive, so the notification already queued stays
// untouched.
TEST_F(MessageProcessTest, AStopBeforeTheStartEndsTheThreadWithoutAReceive) {
  send(0x88, {});
  stop_event.set();
  thread->start();
  thread->join();
  EXPECT_EQ(lines(), (std::vector<std::string>{"Starting MessageProcessThread thread",
                                               "MessageProcessThread finished"}));
  EXPECT_EQ(counted(0x88), 0u);
}

// --- session set-up ---

TEST_F(MessageProcessTest, SessionStartedStoresAndRegistersTheIdsAsHexText) {
  struct Case {
    Bytes evcc_id;
    std::string evcc_text;
  };
  // The empty id comes second on purpose: it has to replace the one stored in the first round, not
  // leave it standing.
  for (const Case& c : {Case{hex("00 1a 2b 3c 4d 5e"), "001a2b3c4d5e"}, Case{{}, ""}}) {
    SCOPED_TRACE(c.evcc_text);
    open_request();
    handle(0x80, car_bytes(n::SessionStarted{2, hex("01 23 45 67 89 AB CD EF"), c.evcc_id}));
    EXPECT_TRUE(flags->session_started());
    // Given partly in capitals, stored in lower case.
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

// Shows the order inside the handler: the ids go into the charge first and into the authorisation
// request second. When there is no request the second step throws, so the first remains and the
// notification is not counted.
TEST_F(MessageProcessTest, SessionStartedWithoutRequestKeepsTheIdsAndIsNotCounted) {
  authorization::Authorization::instance().authorization_reset(0);
  EXPECT_THROW(handle(0x80, car_bytes(n::SessionStarted{1, hex("0000000000000001"), hex("aa")})),
               dcf::RuntimeError);
  EXPECT_EQ(charge->session_id(), "0000000000000001");
  EXPECT_EQ(charge->evcc_id(), "aa");
  EXPECT_EQ(counted(0x80), 0u);
}

TEST_F(MessageProcessTest, PaymentSelectedLogsTheMethodAndForContractsTheCertificates) {
  handle(0x81, car_bytes(n::PaymentSelected{0, {}, {}, {}, {}}));
  EXPECT_EQ(lines(), (std::vector<std::string>{"'Payment selected' received",
                                               "Selected payment method: 0"}));
  log->clear();
  // Method 1 is the contract case, for which a second line with the certificates follows. A
  // certificate that is present but empty is printed as nothing between the separators, as
  // mo_sub_ca2 shows.
  handle(0x81,
         car_bytes(n::PaymentSelected{1, hex("0a0B"), hex("ff"), Bytes{}, "DE8AAA1B2C3D4E5"}));
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "'Payment selected' received", "Selected payment method: 1",
                         "Contract certificate: 0a0b, mo_sub_ca1: ff, mo_sub_ca2: , EMAID: "
                         "DE8AAA1B2C3D4E5"}));
  EXPECT_EQ(counted(0x81), 2u);
}

// Three messages in a row: mode 2 is accepted, mode 4 is answered with a stop, and mode 4 again
// with that stop refused by the module. The SoC is stored in each case.
TEST_F(MessageProcessTest, EnergyTransferModeStoresTheLimitsAndStopsAModeNotOffered) {
  n::EnergyTransferModeSelected with_limits = mode_selected(2);
  // Sent in this message only. The later ones come without these two limits, which must not erase
  // what is stored.
  with_limits.min_current = std::int64_t{5};
  with_limits.max_power = std::int64_t{50000};
  handle(0x83, car_bytes(with_limits));
  EXPECT_EQ(lines().back(),
            "'Energy transfer mode selected' msg: {'max_voltage': 450, 'min_current': 5, "
            "'max_current': 125.5, 'max_power': 50000, 'selected_energy_transfer_mode': 2, "
            "'energy_capacity': 60000, 'ready': True, 'error_code': 0, 'soc': 35}");
  EXPECT_EQ(module_requests(0x27, 0x6F), 0);
  EXPECT_EQ(charge->getEvMaxVoltage(), Number(450));
  EXPECT_EQ(charge->getEvMaxCurrent(), Number(125.5));
  EXPECT_EQ(live()["initial_soc"], "35");

  // Mode 4 is not offered: stopped, the SoC still stored, the earlier optional limits kept.
  n::EnergyTransferModeSelected mode_4 = mode_selected(4);
  mode_4.soc = 36;
  handle(0x83, car_bytes(mode_4));
  EXPECT_TRUE(log->contains(log::INFO, "Energy transfer mode mismatch!"));
  EXPECT_EQ(module_requests(0x27, 0x6F), 1);
  EXPECT_EQ(charge->soc(), 36);
  EXPECT_EQ(charge->getEvMinCurrent(), Number(5));
  EXPECT_EQ(charge->getEvMaxPower(), Number(50000));

  // A refused stop is logged; the SoC is stored all the same and the notification counted.
  refuse_next(0x6F);
  mode_4.soc = 37;
  handle(0x83, car_bytes(mode_4));
  EXPECT_TRUE(
      log->contains(log::WARNING,
                    "Warning: Module did not accept command mod_id: 0x27, sub_id: 0x6f, return "
                    "code: 0x2"));
  EXPECT_EQ(charge->soc(), 37);
  // The initial SoC is kept from the first message, while the current one follows the latest: 35,
  // then 36, then 37.
  EXPECT_EQ(live()["initial_soc"], "35");
  EXPECT_EQ(live()["current_soc"], "37");
  EXPECT_EQ(counted(0x83), 3u);
}

TEST_F(MessageProcessTest, EveryScheduleRequestIsAnsweredAndSetsTheFlag) {
  const std::string answer =
      "{'code': 0, 'schedule_tuples': [{'schedule_tuple_id': 1, 'schedules': [{'start': 0, "
      "'interval': 172800, 'power': 40000}]}]}";
  // Atomic because the callback counts on the listener's thread while the test reads it.
  std::atomic<int> published{0};
  // Counts the published flag changes. The second answer sets a flag that is already set and must
  // be published all the same, hence the two expected below.
  redis_utils::ListenerThread listener =
      flags->subscribe_to_changes([&](const toolbox::Json&) { ++published; });
  listener.start();
  handle(0x84, car_bytes(n::SchedulesRequested{10, 12}));
  handle(0x84, car_bytes(n::SchedulesRequested{10, 12}));
  // The station's max_power_fb, 40000 W, as 40 x 10^3.
  const std::string frame = "00 01 00 01 00 01 00 00 00 00 00 02 a3 00 00 28 03 00 00";
  // In the frame 00 02 a3 00 is the interval, 172800, and 28 03 is the power: 0x28 = 40 with the
  // exponent 3.
  EXPECT_EQ(module_payloads(0x6C), (std::vector<std::string>{frame, frame}));
  // Publications arrive in the background, so both have to be in before the listener is stopped.
  EXPECT_TRUE(dcf::testing::wait_until([&] { return published == 2; }));
  listener.stop();
  listener.join();
  EXPECT_TRUE(flags->set_schedules_sent());
  EXPECT_EQ(lines(),
            (std::vector<std::string>{"'Request Schedules' received",
                                      "'Request Schedules' msg: {'timeout': 10, 'max_entries': 12}",
                                      "Set the schedule: " + answer, "'Request Schedules' received",
                                      "'Request Schedules' msg: {'timeout': 10, 'max_entries': 12}",
                                      "Set the schedule: " + answer}));
  EXPECT_EQ(counted(0x84), 2u);
}

// Separates two failures. When the module refuses the answer, the flag is set and the request
// counted; when the answer cannot be built, the pass throws and neither happens.
TEST_F(MessageProcessTest, ARefusedScheduleSetsTheFlagAndARejectedOneDoesNot) {
  refuse_next(0x6C);
  handle(0x84, car_bytes(n::SchedulesRequested{10, 12}));
  EXPECT_TRUE(log->contains(log::WARNING,
                            "Warning: Module did not accept command mod_id: 0x27, "
                            "sub_id: 0x6c, return code: 0x2"));
  EXPECT_TRUE(flags->set_schedules_sent());
  EXPECT_EQ(counted(0x84), 1u);

  // A power the answer cannot carry is refused before anything is sent.
  flags->set_schedules_sent(false);
  // Takes effect without a new thread object, since the power is read from the store for each
  // answer.
  testing::volatile_server().set("static_cfg:INTERNAL.max_power_fb", -1);
  EXPECT_ANY_THROW(handle(0x84, car_bytes(n::SchedulesRequested{10, 12})));
  EXPECT_FALSE(flags->set_schedules_sent());
  EXPECT_EQ(counted(0x84), 1u);
  // Still the one request of the first part: the second answer failed before it reached the
  // module.
  EXPECT_EQ(module_requests(0x27, 0x6C), 1);
}

// Changes the setting between two calls on the same object. The first result has to keep its 40000
// W and the second has to show 22000 W, so nothing is cached or shared.
TEST_F(MessageProcessTest, TheScheduleIsBuiltAnewAtEveryRead) {
  const whitebeet::Schedules first = thread->schedule();
  testing::volatile_server().set("static_cfg:INTERNAL.max_power_fb", 22000);
  const whitebeet::Schedules second = thread->schedule();
  EXPECT_EQ(whitebeet::schedules_text(first),
            "{'code': 0, 'schedule_tuples': [{'schedule_tuple_id': 1, 'schedules': [{'start': 0, "
            "'interval': 172800, 'power': 40000}]}]}");
  EXPECT_EQ(std::get<std::int64_t>(second.schedule_tuples[0].schedules[0].power), 22000);
}

// With the simulated car: the station's part up to listening played by the driver's commands as
// the charging states give them, the car's notifications taken by the running thread.
TEST_F(MessageProcessTest, ASessionIsSetUpFromPlugInToTheScheduleAnswer) {
  const dcf::testing::TempDir dir;
  const auto scenario = dir.write("car.json", R"({
    "protocol": "ISO", "evcc_id": "0a0b0c0d0e0f", "session_id": "0102030405060708",
    "battery": {"capacity_wh": 20, "voltage": 400, "initial_soc": 50, "target_soc": 80},
    "limits": {"max_voltage": 450, "max_current": 125, "max_power": 50000},
    "current_demand": 100, "energy_transfer_mode": 2, "plug_in_s": 0, "unplug_s": 30})");
  ASSERT_EQ(module({"car", "scenario", scenario.string()}), "OK");
  open_request();
  // Started before the car is plugged in, so that the session's notifications find the loop
  // already running.
  thread->start();

  whitebeet->controlPilotStart();
  whitebeet->controlPilotSetDutyCycle(100);
  whitebeet->slacStart(1);
  // State 1 shows that the simulated car is connected; only then does matching make sense.
  ASSERT_TRUE(dcf::testing::wait_until([&] { return whitebeet->controlPilotGetState() == 1; }));
  whitebeet->controlPilotSetDutyCycle(5);
  whitebeet->slacStartMatching();
  std::optional<bool> matched;
  // slacMatch() gives no value while the matching is undecided. The lambda keeps the last answer,
  // so the result can be checked after the wait.
  ASSERT_TRUE(
      dcf::testing::wait_until([&] { return (matched = whitebeet->slacMatch()).has_value(); }));
  ASSERT_TRUE(*matched);
  whitebeet->v2gSetMode(1);
  whitebeet->v2gEvseSetConfiguration(EVSE_CONFIG);
  whitebeet->v2gEvseSetDcChargingParameters(whitebeet::DcLimits{.max_voltage = std::int64_t{1000},
                                                                .max_current = std::int64_t{133},
                                                                .max_power = std::int64_t{40000},
                                                                .status = 0});
  whitebeet->v2gEvseStartListen();
  // The state machine answers the authorisation once the request is counted.
  ASSERT_TRUE(dcf::testing::wait_until([] { return counted(0x82) == 1; }));
  // The thread under test takes the request but does not answer it. That is the state machine's
  // part, played here, and the car goes no further without it.
  whitebeet->v2gEvseSetAuthorizationStatus(true);
  // The thread counts a request once it has handled it: the schedules' flag comes first.
  ASSERT_TRUE(
      dcf::testing::wait_until([&] { return flags->set_schedules_sent() && counted(0x84) == 1; }));

  EXPECT_TRUE(flags->session_started());
  const toolbox::Json record = live();
  // Only the length is compared, 8 bytes as 16 digits, because the id is not the one in the
  // scenario.
  EXPECT_EQ(record["session_id"].get<std::string>().size(), 16u);  // the module's id
  EXPECT_EQ(record["evcc_id"], "0a0b0c0d0e0f");
  EXPECT_EQ(record["initial_soc"], "50");
  EXPECT_EQ(record["current_soc"], "50");
  const auto request = authorization::Authorization::instance().get_auth_request(0).value();
  EXPECT_EQ(request.session_id, record["session_id"]);
  EXPECT_EQ(request.evcc_id, "0a0b0c0d0e0f");
  EXPECT_EQ(request.whitelisted, false);
  EXPECT_EQ(charge->getEvMaxVoltage(), Number(450));
  // Exactly once each: a notification taken twice would show here.
  for (const int sub_id : {0x80, 0x82, 0x83, 0x84}) {
    EXPECT_EQ(counted(sub_id), 1u) << sub_id;
  }
  // The answer carries the station's max_power_fb, 40000 W as 40 x 10^3.
  EXPECT_EQ(module_payloads(0x6C),
            (std::vector<std::string>{"00 01 00 01 00 01 00 00 00 00 00 02 a3 00 00 28 03 00 00"}));
}

// --- charging phase ---

TEST_F(MessageProcessTest, DcParametersSendTheClampedTargetsVoltageFirst) {
  in_car_demand();
  // Power enough at the output's 200 V for the station's maximum current to be the limit.
  testing::charging_store().set_config("BASIC", "power", 40000, 0);
  // The setting reaches the charge in the background. A notification handled before that would
  // still be limited by the old power.
  ASSERT_TRUE(dcf::testing::wait_until([&] { return charge->evse_user_power() == 40000; }));
  // 40000 W at 200 V would allow 200 A, so the station's 133 A is the tighter limit and the one
  // that shows.
  charge->register_measures(200.0, 0.0);
  handle(0x85, car_bytes(dc_parameters(std::int64_t{400}, 55.5)));
  // Above the station's 1000 V and 133 A.
  handle(0x85, car_bytes(dc_parameters(std::int64_t{1200}, std::int64_t{150})));
  EXPECT_EQ(set_points(), (std::vector<std::string>{"voltage 400.0", "current 55.5",
                                                    "voltage 1000.0", "current 133.0"}));
  EXPECT_EQ(charge->soc(), 40);
  EXPECT_EQ(charge->getEvMaxVoltage(), Number(500));
  EXPECT_EQ(counted(0x85), 2u);
}

// The current set-point is the car's target lowered to the power limit at the present voltage
// (at the target voltage before a voltage is measured); the car asking for more is warned about.
TEST_F(MessageProcessTest, ThePowerCheckWarnsAndTheSetPointKeepsToTheLimit) {
  in_car_demand();
  testing::charging_store().set_config("BASIC", "power", 22000, 0);
  ASSERT_TRUE(dcf::testing::wait_until([&] { return charge->evse_user_power() == 22000; }));
  // 60 A at 400 V would be 24000 W, above the 22000 W set here.
  const std::string warning =
      "Car amperage requested 60A too high for present voltage 400.0V. Exceeding 22000W limit.";
  struct Case {
    double present_voltage;
    std::int64_t target_current;
    bool warns;
  };
  // 22000 W at 400 V allows 55 A, so a target of 60 is lowered and warned about, while 50 passes.
  // With 0 V measured the limit comes from the target of 400 V, again 55 A, but there is no
  // present voltage to warn about.
  for (const Case& c : {Case{400.0, 60, true}, Case{400.0, 50, false}, Case{0.0, 60, false}}) {
    SCOPED_TRACE(c.target_current);
    log->clear();
    charge->register_measures(c.present_voltage, 0.0);
    handle(0x85, car_bytes(dc_parameters(std::int64_t{400}, c.target_current)));
    EXPECT_EQ(log->contains(log::WARNING, warning), c.warns);
    EXPECT_EQ(charge->ev_target_current(), Number(c.target_current));  // the car's, as asked
  }
  // The voltage appears once because an unchanged set-point is not sent again. The currents follow
  // the three cases: 55, 50, 55.
  EXPECT_EQ(set_points(), (std::vector<std::string>{"voltage 400.0", "current 55.0", "current 50.0",
                                                    "current 55.0"}));
}

// Unlike a payload the parser refuses, a negative target is dealt with inside the handler: it is
// logged, nothing of the message is stored, and the pass ends normally and counts it.
TEST_F(MessageProcessTest, ANegativeTargetIsLoggedAndCounted) {
  const Bytes payload = car_bytes(dc_parameters(std::int64_t{-5}, std::int64_t{10}));
  handle(0x85, payload);
  EXPECT_EQ(lines(), (std::vector<std::string>{"Could not parse DC charge parameters data " +
                                               toolbox::py_repr_bytes(payload) +
                                               ". Ignoring message. Invalid target voltage: -5"}));
  EXPECT_TRUE(set_points().empty());
  EXPECT_EQ(charge->soc(), std::nullopt);
  EXPECT_EQ(counted(0x85), 1u);
}

TEST_F(MessageProcessTest, NoSetPointOnceTheChargeIsStopping) {
  using Setter = void (whitebeet::WhitebeetFlags::*)(bool);
  // The flags' setters share their names with the getters, and the element type picks the overload
  // taking a bool.
  for (Setter stopping : std::vector<Setter>{&whitebeet::WhitebeetFlags::charge_stopped,
                                             &whitebeet::WhitebeetFlags::session_stopped,
                                             &whitebeet::WhitebeetFlags::evse_emergency_stop,
                                             &whitebeet::WhitebeetFlags::ev_emergency_stop}) {
    // Clears the flag of the round before, so that each one is shown to block the set-points by
    // itself.
    flags->reset();
    ((*flags).*stopping)(true);
    auto late = dc_parameters(std::int64_t{400}, std::int64_t{50});
    late.soc = 80;
    handle(0x85, car_bytes(late));
    EXPECT_TRUE(set_points().empty());
    EXPECT_EQ(charge->soc(), 80);  // the car's values are still recorded
    EXPECT_TRUE(log->contains(
        log::WARNING, "Charge is stopping: target voltage 400V and target current 50A ignored"));
  }
  EXPECT_EQ(counted(0x85), 4u);
}

// The car's values are recorded before the set-points go out. A failing exchange therefore leaves
// the new SoC and target in place, while the exception ends the pass before the count.
TEST_F(MessageProcessTest, AFailedSetPointKeepsTheEarlierEffectsUncounted) {
  in_car_demand();
  handle(0x85, car_bytes(dc_parameters(std::int64_t{400}, std::int64_t{40})));
  // The voltage repeats (no exchange); the new current's exchange fails.
  board_answers(false);
  auto next = dc_parameters(std::int64_t{400}, std::int64_t{45});
  // Differs from the 40 of the first message, so the check below can tell that this one was
  // recorded.
  next.soc = 41;
  EXPECT_THROW(handle(0x85, car_bytes(next)), morlan::stm32::SpiException);
  EXPECT_EQ(charge->soc(), 41);
  EXPECT_EQ(charge->ev_target_current(), Number(45));
  // The first message alone; the failed one is not added.
  EXPECT_EQ(counted(0x85), 1u);
}

TEST_F(MessageProcessTest, CableCheckSetsTheIsolationStatus) {
  handle(0x87, car_bytes(n::CableCheckRequested{3}));
  EXPECT_EQ(flags->status(), whitebeet::EvseStatus::ISOLATION_MONITORING_ACTIVE);
  // The payload is logged as Python bytes text; its four bytes are the timeout of 3.
  EXPECT_TRUE(log->contains(log::DEBUG, "Request Cable Check Status: b'\\x00\\x00\\x00\\x03'"));
  EXPECT_TRUE(set_points().empty());
}

// Goes through start and stop twice, first with a module that accepts the answers and then with
// one that refuses them. Flags, counts and the return of the output to zero have to be the same in
// both rounds.
TEST_F(MessageProcessTest, StartAndStopAreAnsweredAndFlaggedAlsoWhenRefused) {
  in_car_demand();
  // With no voltage measured, the power limit is worked out at the target of 400 V.
  charge->register_measures(0.0, 0.0);
  handle(0x85, car_bytes(dc_parameters(std::int64_t{400}, std::int64_t{50})));
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused);
    // As the device reset between two sessions does.
    flags->reset();
    // The stop of the first round holds the output at zero beyond a reset of the flags. Without
    // rearming it, the targets of the second round would be ignored.
    output->rearm();
    if (refused) {
      // Both refusals are arranged before the requests they apply to; each one affects the next
      // answer of its own sub id.
      refuse_next(0x6E);
      refuse_next(0x6F);
      handle(0x85, car_bytes(dc_parameters(std::int64_t{400}, std::int64_t{50})));
    }
    handle(0x89, car_bytes(n::StartChargingRequested{1, 1, {{0, std::int64_t{11000}}}}));
    EXPECT_TRUE(flags->charge_started());
    handle(0x8A, car_bytes(n::StopChargingRequested{1, false}));
    EXPECT_TRUE(flags->charge_stopped());
    // The capture is not cleared between the rounds, so the warning has to be absent in the first
    // and present in the second.
    EXPECT_EQ(log->contains(log::WARNING,
                            "Warning: Module did not accept command mod_id: 0x27, "
                            "sub_id: 0x6e, return code: 0x2"),
              refused);
  }
  // One request per round: a refused answer is not repeated.
  EXPECT_EQ(module_requests(0x27, 0x6E), 2);
  EXPECT_EQ(module_requests(0x27, 0x6F), 2);
  // Zero after each stop, current first.
  EXPECT_EQ(set_points(), (std::vector<std::string>{"voltage 400.0", "current 50.0", "current 0.0",
                                                    "voltage 0.0", "voltage 400.0", "current 50.0",
                                                    "current 0.0", "voltage 0.0"}));
  EXPECT_TRUE(log->contains(log::DEBUG,
                            "Start Charging Requested message: {'timeout': 1, "
                            "'schedule_tuple_id': 1, 'charging_profiles': [{'start': 0, "
                            "'power': 11000}]}"));
  EXPECT_TRUE(log->contains(
      log::DEBUG, "Request Stop Charging message: {'timeout': 1, 'renegotiation': False}"));
  EXPECT_EQ(counted(0x89), 2u);
  EXPECT_EQ(counted(0x8A), 2u);
}

// The end of the session is only noted here: no set-point goes to the board and no stop request to
// the module.
TEST_F(MessageProcessTest, SessionStoppedSetsItsFlagOnly) {
  handle(0x8C, car_bytes(n::SessionStopped{1}));
  EXPECT_TRUE(flags->session_stopped());
  EXPECT_TRUE(set_points().empty());
  EXPECT_EQ(module_requests(0x27, 0x6F), 0);
  EXPECT_TRUE(log->contains(log::DEBUG, "Session Stop message: {'closure_type': 1}"));
}

// What the module sends while the connector returns to idle belongs to the ended session: it is
// neither handled nor counted, and the next session starts clean.
TEST_F(MessageProcessTest, ANotificationBetweenSessionsIsDroppedUnhandled) {
  // Whether a notification is handled depends on the counter's session, not on the flags, which
  // are untouched at this point.
  msg_counter.end_session();
  handle(0x8C, car_bytes(n::SessionStopped{0}));
  EXPECT_FALSE(flags->session_stopped());
  EXPECT_EQ(lines(), std::vector<std::string>{"Message ID 8c of an ended session dropped"});
  msg_counter.begin_session();
  // Read after the new session has begun, so the dropped notification has not been carried over
  // into it.
  EXPECT_EQ(counted(0x8C), 0u);
  handle(0x8C, car_bytes(n::SessionStopped{0}));
  EXPECT_TRUE(flags->session_stopped());
  EXPECT_EQ(counted(0x8C), 1u);
}

TEST_F(MessageProcessTest, SessionErrorsAreNamedAndAnUnknownCodeIsLoggedAsUnknown) {
  handle(0x8E, car_bytes(n::SessionError{7}));
  EXPECT_EQ(lines(), (std::vector<std::string>{"Session Error received",
                                               "Session error: 7: Signature Error"}));
  log->clear();
  handle(0x8E, car_bytes(n::SessionError{23}));
  EXPECT_EQ(lines().back(), "Session error: 23: Charge parameter timeout reached");
  // 24 is the first code after the last one named above, and 255 the highest a byte can hold.
  for (const int code : {24, 255}) {
    log->clear();
    handle(0x8E, car_bytes(n::SessionError{static_cast<std::uint8_t>(code)}));
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "Session Error received",
                           "Session error: " + std::to_string(code) + ": Unknown error code"}));
  }
  // Both unknown codes are included: not knowing a name does not keep a notification from being
  // counted.
  EXPECT_EQ(counted(0x8E), 4u);
}

// --- what the simulators cannot script: a lost link, a stop in the middle of a wait ---

// The thread on the recording device fakes, whose wait tells when it has begun.
class MessageProcessFakeTest : public testing::StateTest {
 protected:
  // The object is built here but not started, so a test can choose between single passes and the
  // running loop.
  void SetUp() override {
    StateTest::SetUp();
    thread = std::make_unique<MessageProcessThread>(0, wb, *output, *charge, stop);
    log = std::make_unique<LogCapture>("MessageProcessThread");
  }
  void TearDown() override {
    // Destroyed before the capture and before the base fixture whose fakes it uses.
    thread.reset();
    log.reset();
    StateTest::TearDown();
  }

  toolbox::Event stop;
  std::unique_ptr<MessageProcessThread> thread;
  std::unique_ptr<LogCapture> log;
};

TEST_F(MessageProcessFakeTest, ALostLinkToTheModuleIsLoggedAndTheHandlerGoesOn) {
  // Mode 4 leads to the stop request and the schedule request to the answer, so each notification
  // below meets one of these failures.
  calls.fail("v2gEvseStopCharging(", std::make_exception_ptr(dcf::ConnectionError("link down")));
  calls.fail("v2g_evse_set_schedules(", std::make_exception_ptr(dcf::ConnectionError("gone")));
  wb.push_notification(0x83, car_bytes(mode_selected(4)));
  thread->_do();
  wb.push_notification(0x84, car_bytes(n::SchedulesRequested{10, 12}));
  thread->_do();
  EXPECT_TRUE(log->contains(log::ERROR, "ConnectionError: link down"));
  EXPECT_TRUE(log->contains(log::ERROR, "ConnectionError: gone"));
  // The handler catches the lost connection and carries on: the SoC and the schedule flag are set
  // after the failed call, and both notifications are counted. A failed set-point, by contrast,
  // ends its pass.
  EXPECT_EQ(charge->soc(), 35);
  EXPECT_TRUE(flags.set_schedules_sent());
  EXPECT_EQ(counted(0x83), 1u);
  EXPECT_EQ(counted(0x84), 1u);
}

// The car's stop holds whatever fails: a zero the link does not take is tried again, the stop
// is flagged all the same, and no later target raises the output, not even once the session's
// flags have been lost.
TEST_F(MessageProcessFakeTest, AStopHoldsWhateverFails) {
  in_car_demand();
  wb.push_notification(0x85, car_bytes(dc_parameters(std::int64_t{400}, std::int64_t{40})));
  thread->_do();
  // Makes sure the output was really raised, as the zeros below would otherwise prove little.
  ASSERT_EQ(calls.count("set_current(40"), 1u);
  calls.clear();
  calls.fail("set_current(", std::make_exception_ptr(morlan::stm32::SpiException("link down")));
  calls.fail("v2gEvseStopCharging(", std::make_exception_ptr(dcf::ConnectionError("gone")));
  wb.push_notification(0x8A, car_bytes(n::StopChargingRequested{1, false}));
  thread->_do();
  // The current is tried up to the limit of attempts and fails each time. The voltage is still set
  // to zero afterwards, once, because that call succeeds.
  EXPECT_EQ(calls.count("set_current(0.000000)"), std::size_t{PowerOutput::ZERO_ATTEMPTS});
  EXPECT_EQ(calls.count("set_voltage(0.000000)"), 1u);
  EXPECT_TRUE(flags.charge_stopped());
  EXPECT_EQ(counted(0x8A), 1u);

  // From here on the link works again, so a missing set-point can only come from the hold and not
  // from a failing call.
  calls.clear_failures();
  calls.clear();
  // Removes the stop flag. What still blocks the next target is the hold in the power output,
  // which has not been rearmed.
  flags.reset();
  wb.push_notification(0x85, car_bytes(dc_parameters(std::int64_t{400}, std::int64_t{50})));
  thread->_do();
  // Counted by prefix, so a set-point of any value would be noticed.
  EXPECT_EQ(calls.count("set_current("), 0u);
  EXPECT_EQ(calls.count("set_voltage("), 0u);
  EXPECT_TRUE(log->contains(
      log::WARNING, "Charge is stopping: target voltage 400V and target current 50A ignored"));
}

TEST_F(MessageProcessFakeTest, AStopDuringTheWaitEndsThePassAndTheThread) {
  thread->start();
  // The first pass is waiting; the stop is seen when it ends, with the notification handled.
  ASSERT_TRUE(dcf::testing::wait_until([&] { return wb.receives == 1; }));
  // Set while the pass is waiting and before the notification that ends the wait. The pass still
  // handles what it received, and the loop sees the stop afterwards.
  stop.set();
  wb.push_notification(0x88, {});
  thread->join();
  EXPECT_EQ(lines_of(*log).back(), "MessageProcessThread finished");
  EXPECT_EQ(counted(0x88), 1u);
  // No second receive was begun after the stop.
  EXPECT_EQ(wb.receives, 1);
}

}  // namespace
}  // namespace dcf::evse::threads
