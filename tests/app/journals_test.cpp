// The journals a start takes up (the closed charges a connector still owes the stores, the OCPP
// steps the persistent server refused) as a damaged or planted file leaves them, through the
// whole station as scripts/run starts it (OCPP on against the scripted central system). The
// station starts and connects whatever a journal holds; what reads whole is delivered once, and
// no file is written over unread. Judged by the outside witnesses: the central system's record,
// the saved records, the cloud's queue of end messages and the files in the data folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/app/car_station.hpp"
#include "tests/app/central_system_record.hpp"
#include "tests/app/charge_witnesses.hpp"
#include "tests/app/station_namespace.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/signal_process.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "toolbox/json.hpp"
#include "toolbox/misc/journal_file.hpp"

// A namespace of its own: the unity build puts this file beside other tests of the folder.
namespace dcf::testing::journals {
namespace {

namespace fs = std::filesystem;
using dcf::toolbox::dump_json;
using dcf::toolbox::JournalFile;
using dcf::toolbox::Json;
using dcf::toolbox::parse_json;
using namespace dcf::testing::station;
using namespace std::chrono_literals;

constexpr auto PATIENCE = 120s;
constexpr const char* DATA_DIR = "/home/pi/.data";
constexpr const char* OWED_CHARGES = "owed_charges-0.json";
constexpr const char* HELD_STEPS = "ocpp_outbound_held.json";
// The transaction of the held step's meter values, and the closed charge the stores are owed.
constexpr std::int64_t HELD_TRANSACTION = 4242;
constexpr const char* GOOD_SESSION = "5a5a5a5a00000001";
constexpr const char* BAD_SESSION = "5a5a5a5a00000002";

// A closed charge that owes the stores its end message and its record.
Json owed_charge(const std::string& session) {
  const std::string start = "2026-03-01 10:00:00";
  const std::string end = "2026-03-01 10:05:00";
  return Json{{"session", session},
              {"start", start},
              {"message",
               {{"class_name", "EndChargeCommand"},
                {"date_time", end},
                {"id_charge", session},
                {"evcc_id", nullptr},
                {"rfid_code", nullptr},
                {"rfid_name", nullptr},
                {"energy", "0.5"},
                {"energy_by_hour", "0.5"}}},
              {"card_settled", true},
              {"record",
               {{"session_id", session},
                {"fields",
                 {{"start", start},
                  {"end", end},
                  {"energy", 500.0},
                  {"cp_state", nullptr},
                  {"session_id", session},
                  {"evcc_id", nullptr},
                  {"initial_soc", nullptr},
                  {"final_soc", nullptr}}}}}};
}

// A held queue entry the persistent server never took: meter values of a transaction.
Json held_step(const std::string& uid) {
  const Json entry{
      {"uid", uid},
      {"type", "MeterValuesPayload"},
      {"payload",
       {{"connector_id", 1}, {"meter_value", Json::array()}, {"transaction_id", HELD_TRANSACTION}}},
      {"connector_id", 1},
      {"store_response", false}};
  return Json{{"uid", uid},
              {"entry", dump_json(entry)},
              {"removal", false},
              {"connector", nullptr},
              {"record", nullptr}};
}

std::string held_journal(const std::vector<Json>& steps) {
  return dump_json(Json{{"last_uid", "900"}, {"steps", steps}});
}

// One planted journal: its file's name, text and mode.
struct Planted {
  const char* name;
  std::string text;
  mode_t mode = 0600;
};

struct Row {
  const char* name;
  std::function<std::vector<Planted>()> plant;
  bool charge_delivered;  // the good closed charge is saved and its end message queued
  bool step_delivered;    // the good held step reaches the central system
  int starts = 1;         // the starts in a row, each on the planted journals anew
};

void PrintTo(const Row& row, std::ostream* out) {
  *out << row.name;
}

const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      {"TornFile",
       [] {
         std::string text = dump_json(Json::array({owed_charge(GOOD_SESSION)}));
         text.pop_back();
         text += ", " + dump_json(owed_charge(BAD_SESSION)).substr(0, 120);
         return std::vector<Planted>{{OWED_CHARGES, text}};
       },
       true, false},
      {"WrongTypedMember",
       [] {
         Json bad = held_step("901");
         bad["removal"] = "no";
         return std::vector<Planted>{{HELD_STEPS, held_journal({bad, held_step("902")})}};
       },
       false, true},
      {"GoodEntryBesideABadOne",
       [] {
         Json bad = owed_charge(BAD_SESSION);
         bad["card_settled"] = "yes";
         bad["record"]["fields"] = "none";
         return std::vector<Planted>{
             {OWED_CHARGES, dump_json(Json::array({bad, owed_charge(GOOD_SESSION)}))}};
       },
       true, false},
      {"TenMegabyteFile",
       [] {
         std::string text = held_journal({held_step("902")});
         text.resize(text.size() - 2);  // "]}"
         text += ", \"" + std::string(10 << 20, 'x');
         return std::vector<Planted>{{HELD_STEPS, text}};
       },
       false, true},
      // A card that damages the journals at every start: the newest of each are kept, no more.
      {"TornFilesAtSixStartsInARow",
       [] {
         const std::string charges = dump_json(Json::array({owed_charge(BAD_SESSION)}));
         const std::string steps = held_journal({held_step("903")});
         return std::vector<Planted>{{OWED_CHARGES, charges.substr(0, charges.size() / 2)},
                                     {HELD_STEPS, steps.substr(0, steps.size() / 2)}};
       },
       false, false, 6},
      // Refused unread: nothing of them is believed, and both are kept as they were.
      {"WorldWritableFiles",
       [] {
         return std::vector<Planted>{
             {OWED_CHARGES, dump_json(Json::array({owed_charge(GOOD_SESSION)})), 0666},
             {HELD_STEPS, held_journal({held_step("902")}), 0666}};
       },
       false, false},
  };
  return table;
}

class JournalsAtTheStart : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    car = std::make_unique<CarStation>(ocpp_station_options(central_dir.path().string()));
    ASSERT_EQ(car->error(), "");
  }

  Station& station() { return car->program(); }
  std::string persistent() { return station().inside(PERSISTENT_SOCK); }
  fs::path data(const std::string& name) { return fs::path(station().inside(DATA_DIR)) / name; }
  bool until(const std::function<bool()>& done) { return car->until(done, PATIENCE); }

  // The station's calls of `action` as the central system received them.
  std::vector<Json> calls(const std::string& action) {
    std::vector<Json> found;
    for (const Json& event : station().central_system_record()) {
      if (event.value("event", "") != "in" || !event.contains("text")) {
        continue;
      }
      const auto frame = dcf::toolbox::try_parse_json(event["text"].get<std::string>());
      if (frame && frame->is_array() && frame->size() == 4 && frame->at(0) == 2 &&
          frame->at(2) == action) {
        found.push_back(frame->at(3));
      }
    }
    return found;
  }
  std::size_t held_steps_sent() {
    std::size_t sent = 0;
    for (const Json& payload : calls("MeterValues")) {
      sent += payload.value("transactionId", Json()) == HELD_TRANSACTION;
    }
    return sent;
  }

  // The files beside the journal `name` that keep it as it was.
  std::vector<fs::path> kept_aside(const std::string& name) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(station().inside(DATA_DIR))) {
      if (entry.path().filename().string().rfind(name + ".unread-", 0) == 0) {
        found.push_back(entry.path());
      }
    }
    return found;
  }

  dcf::testing::TempDir central_dir{"journals-csms"};
  std::unique_ptr<CarStation> car;
};

TEST_P(JournalsAtTheStart, TheStationConnectsDeliversWhatReadsWholeOnceAndWritesNothingOverUnread) {
  const Row& row = GetParam();
  ASSERT_TRUE(until([&] { return !calls("BootNotification").empty(); })) << station().output();
  const std::vector<Planted> planted = row.plant();
  for (int start = 1; start <= row.starts; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    ASSERT_EQ(dcf::testing::signal_process(station().pid(), SIGTERM), 0);
    ASSERT_EQ(station().wait(), 0) << station().output();
    const std::size_t boots = calls("BootNotification").size();
    const std::size_t statuses = calls("StatusNotification").size();
    fs::create_directories(station().inside(DATA_DIR));
    std::vector<fs::path> aside_before;
    for (const Planted& file : planted) {
      const std::vector<fs::path> aside = kept_aside(file.name);
      aside_before.insert(aside_before.end(), aside.begin(), aside.end());
    }
    for (const Planted& file : planted) {
      write_file(data(file.name), file.text, file.mode);
      fs::permissions(data(file.name), fs::perms(file.mode));
    }
    ASSERT_TRUE(station().start_again());
    ASSERT_TRUE(station().wait_for_line("Evse-0", "Switching to state TIdle"))
        << station().output();
    // Connected again, whatever the journals held: registered and its connector reported.
    ASSERT_TRUE(until([&] {
      return calls("BootNotification").size() > boots &&
             calls("StatusNotification").size() > statuses;
    })) << station().output();
    EXPECT_EQ(station().output().find("OCPP client ended"), std::string::npos)
        << station().output();

    if (row.charge_delivered) {
      ASSERT_TRUE(until([&] {
        return end_messages(persistent(), GOOD_SESSION) >= 1 &&
               !bulk_text(redis(persistent(),
                                {"HGET", std::string("charge-0:") + GOOD_SESSION, "energy"}))
                    .empty();
      })) << station().output();
    }
    if (row.step_delivered) {
      ASSERT_TRUE(until([&] { return held_steps_sent() >= 1; })) << station().output();
    }
    // Settled: what was taken of the journals has left them (their files are gone).
    ASSERT_TRUE(until([&] {
      return !fs::exists(data(OWED_CHARGES)) && !fs::exists(data(HELD_STEPS));
    })) << station().output();
    EXPECT_EQ(end_messages(persistent(), GOOD_SESSION), row.charge_delivered ? 1u : 0u);
    EXPECT_EQ(end_messages(persistent(), BAD_SESSION), 0u);
    EXPECT_EQ(redis(persistent(), {"EXISTS", std::string("charge-0:") + BAD_SESSION}), ":0\r\n");
    EXPECT_EQ(held_steps_sent(), row.step_delivered ? 1u : 0u);

    // Each planted file is kept as it was (a large one as its first part) under a name of its
    // own, the newest of each journal only; each one dropped is named.
    for (const Planted& file : planted) {
      SCOPED_TRACE(file.name);
      const std::vector<fs::path> aside = kept_aside(file.name);
      ASSERT_EQ(aside.size(),
                std::min(static_cast<std::size_t>(start), JournalFile::KEPT_ASIDE_COUNT));
      for (const fs::path& kept : aside) {
        EXPECT_EQ(read_file(kept), file.text.substr(0, JournalFile::KEPT_ASIDE_BYTES)) << kept;
      }
    }
    for (const fs::path& before : aside_before) {
      if (!fs::exists(before)) {
        EXPECT_NE(station().output().find("dropped the oldest kept-aside journal " +
                                          std::string(DATA_DIR) + "/" + before.filename().string()),
                  std::string::npos)
            << before;
      }
    }
  }
  ASSERT_EQ(dcf::testing::signal_process(station().pid(), SIGTERM), 0);
  EXPECT_EQ(station().wait(), 0) << station().output();
  if (HasFailure()) {
    ADD_FAILURE() << "The station's output:\n" << station().output();
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, JournalsAtTheStart, ::testing::ValuesIn(rows()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dcf::testing::journals
