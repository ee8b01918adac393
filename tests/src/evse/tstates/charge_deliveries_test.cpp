// What a closed charge owes the stores, on the Redis pair with the persistent server at its
// memory limit while the charge closes.
#include "src/evse/charge_deliveries.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "log/log_handler.hpp"
#include "src/evse/charge/charge.hpp"
#include "src/evse/charge_close.hpp"
#include "tests/app/store_faults.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/src/evse/tstates/state_fixture.hpp"

namespace dcf::evse::testing {
namespace {

class ChargeDeliveriesTest : public StateTest {
 protected:
  void TearDown() override {
    refuse_writes(false);
    StateTest::TearDown();
  }
  static void refuse_writes(bool refuse) {
    persistent_server().client().command({"CONFIG", "SET", "maxmemory-policy", "noeviction"});
    persistent_server().client().command({"CONFIG", "SET", "maxmemory", refuse ? "1" : "0"});
  }
  // A minute's charge whose close the stores refuse: it is owed in the journal.
  void close_a_charge_the_stores_refuse() {
    open_request();
    start_session();
    clock.advance(60.0);
    refuse_writes(true);
    {
      ChargeDeliveries closing(logger, journal);
      ASSERT_TRUE(close_charge(*charge, 0, logger, nullptr, &closing));
    }
    refuse_writes(false);
  }

  log::Logger& logger = log::LogHandler::instance().get_logger("Evse-0");
  dcf::testing::TempDir folder{"owed-charges"};
  const ChargeJournal journal{folder.path() / "owed_charges-0.json"};
};

// The stores refuse the end of a charge and its process ends without a last try: the journal
// holds it, and the next process delivers it once, card and end included, also when it finds the
// journal again after a delivery it had no time to note.
TEST_F(ChargeDeliveriesTest, WhatTheStoresRefusedIsDeliveredOnceByTheNextProcess) {
  open_request();
  bind_card("04a23b1c", "Test card");
  start_session();
  clock.advance(60.0);
  refuse_writes(true);
  {
    ChargeDeliveries closing(logger, journal);
    ASSERT_TRUE(close_charge(*charge, 0, logger, nullptr, &closing));
    EXPECT_TRUE(closing.pending());
  }
  const std::string kept = dcf::testing::read_file(journal.file());
  EXPECT_NE(kept.find("0a1b2c3d4e5f6071"), std::string::npos) << kept;
  EXPECT_TRUE(backlog().empty());

  refuse_writes(false);
  for (int start = 0; start < 2; ++start) {
    folder.write("owed_charges-0.json", kept);
    ChargeDeliveries next(logger, journal);
    next.resume(*charge, 0);
    EXPECT_FALSE(next.pending());
    EXPECT_FALSE(std::filesystem::exists(journal.file()));
  }
  ASSERT_EQ(backlog().size(), 1u);
  EXPECT_NE(backlog()[0].find(R"("rfid_code": "04a23b1c")"), std::string::npos) << backlog()[0];
  const toolbox::Json saved = stored_hash(persistent_server(), "charge-0:0a1b2c3d4e5f6071");
  EXPECT_EQ(saved["end"], "2026-03-01 10:01:00");
  EXPECT_EQ(persistent_server().exists({"charge-0:0a1b2c3d4e5f6071-2"}), 0);
}

// One entry of the journal that does not read (a wrong-typed member, one cut off by a torn end)
// keeps none of the others from their delivery, and the journal as it was is kept aside, never
// written over.
TEST_F(ChargeDeliveriesTest, AnEntryThatDoesNotReadIsLeftOutAndTheOthersAreDelivered) {
  ASSERT_NO_FATAL_FAILURE(close_a_charge_the_stores_refuse());
  const toolbox::Json good = toolbox::parse_json(dcf::testing::read_file(journal.file())).at(0);
  toolbox::Json wrong_typed = good;
  wrong_typed["session"] = "0a1b2c3d4e5f6072";
  wrong_typed["card_settled"] = "yes";
  std::string text = "[" + toolbox::dump_json(wrong_typed) + ", " + toolbox::dump_json(good) +
                     ", " + toolbox::dump_json(good);
  text.resize(text.size() - 20);  // torn in the third entry
  folder.write("owed_charges-0.json", text);

  ChargeDeliveries next(logger, journal);
  next.resume(*charge, 0);
  EXPECT_FALSE(next.pending());
  EXPECT_FALSE(std::filesystem::exists(journal.file()));
  EXPECT_EQ(backlog().size(), 1u);
  EXPECT_EQ(stored_hash(persistent_server(), "charge-0:0a1b2c3d4e5f6071")["end"],
            "2026-03-01 10:01:00");
  EXPECT_EQ(persistent_server().exists({"charge-0:0a1b2c3d4e5f6072"}), 0);
  std::vector<std::string> kept;
  for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
    if (entry.path() != journal.reserve_file()) {
      kept.push_back(dcf::testing::read_file(entry.path()));
    }
  }
  EXPECT_EQ(kept, std::vector<std::string>{text});
}

// A charge delivered at once leaves no journal behind.
TEST_F(ChargeDeliveriesTest, AChargeTheStoresTakeLeavesNoJournal) {
  open_request();
  start_session();
  clock.advance(60.0);
  ChargeDeliveries deliveries(logger, journal);
  ASSERT_TRUE(close_charge(*charge, 0, logger, nullptr, &deliveries));
  EXPECT_FALSE(deliveries.pending());
  EXPECT_FALSE(std::filesystem::exists(journal.file()));
  EXPECT_EQ(backlog().size(), 1u);
}

// The register's last write refused at the end of a charge: the figure it must reach travels with
// the journal, and the next process (its volatile server emptied, as after a reboot) counts on
// from there and writes it, so that the register does not go back.
TEST_F(ChargeDeliveriesTest, WhatTheRegisterLacksTravelsWithTheJournal) {
  open_request();
  start_session();
  charge->register_measures(400.0, 100.0);
  refuse_writes(true);
  clock.advance(54.0);
  charge->count_sample(400.0, 100.0);  // 600 Wh that no keep took
  {
    ChargeDeliveries closing(logger, journal);
    ASSERT_TRUE(close_charge(*charge, 0, logger, nullptr, &closing));
    closing.keep_register(*charge, 0);
  }
  refuse_writes(false);
  const std::string kept = dcf::testing::read_file(journal.file());
  EXPECT_NE(kept.find(R"("register": 600.0)"), std::string::npos) << kept;
  EXPECT_TRUE(persistent_server().hget("meter-0", "energy").is_null());

  ASSERT_EQ(volatile_server().delete_(toolbox::Json::array({"charge-0:current", "meter-0"})), 2);
  Charge next_record(0);
  ChargeDeliveries next(logger, journal);
  next.resume(next_record, 0);
  EXPECT_FALSE(next.pending());
  EXPECT_FALSE(std::filesystem::exists(journal.file()));
  EXPECT_EQ(persistent_server().hget("meter-0", "energy", {.conversion = false}), "600");
  next_record.meter().mark_charge_start();
  EXPECT_EQ(next_record.meter().charge_start_energy(), 600.0);
}

// Both stores refuse the charge's end: its end mark at the meter travels with the journal, and
// the next process marks it there (the OCPP client stamps a transaction that its process could
// not close from it), never over a later charge's end.
TEST_F(ChargeDeliveriesTest, TheEndTheMeterCouldNotMarkTravelsWithTheJournal) {
  ASSERT_NO_FATAL_FAILURE(close_a_charge_the_stores_refuse());
  const std::optional<UtcTime> end = charge->charge_end();
  ASSERT_TRUE(end.has_value());
  const double end_s = std::chrono::duration<double>(end->time_since_epoch()).count();
  const std::string kept = dcf::testing::read_file(journal.file());
  const toolbox::Json entry = toolbox::parse_json(kept).at(0);
  ASSERT_TRUE(entry.contains("charge_end")) << kept;
  EXPECT_DOUBLE_EQ(entry["charge_end"].get<double>(), end_s);
  EXPECT_FALSE(charge->meter().charge_end().has_value());

  struct Row {
    const char* name;
    std::optional<double> marked_before;  // the meter's end when the next process starts
    double marked_after;
  };
  const Row rows[] = {
      {"unmarked", std::nullopt, end_s},
      {"an earlier charge's end", end_s - 3600, end_s},
      {"a later charge's end", end_s + 60, end_s + 60},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.marked_before) {
      charge->meter().mark_charge_end(*row.marked_before);
    } else {
      persistent_server().hdel("meter-0", {"charge_end"});
    }
    folder.write("owed_charges-0.json", kept);
    ChargeDeliveries next(logger, journal);
    next.resume(*charge, 0);
    EXPECT_FALSE(next.pending());
    EXPECT_FALSE(std::filesystem::exists(journal.file()));
    EXPECT_EQ(charge->meter().charge_end(), row.marked_after);
  }
}

// A session taken over after a power cut names the card kept with it in its end message.
TEST_F(ChargeDeliveriesTest, ADeadSessionsEndMessageNamesTheCardKeptWithIt) {
  open_request();
  charge->card(Charge::Card{"04a23b1c", "Fleet"});
  start_session();
  charge->register_measures(400.0, 10.0);
  clock.advance(1.0);
  charge->register_measures(400.0, 10.0);  // kept
  ASSERT_EQ(volatile_server().delete_(toolbox::Json::array({"charge-0:current", "auth:req-0"})), 2);
  Charge next_record(0);
  ASSERT_TRUE(next_record.take_over_live_record());
  ChargeDeliveries next(logger, journal);
  ASSERT_TRUE(close_charge(next_record, 0, logger, nullptr, &next));
  EXPECT_FALSE(next.pending());
  ASSERT_EQ(backlog().size(), 1u);
  EXPECT_NE(backlog()[0].find(R"("rfid_code": "04a23b1c", "rfid_name": "Fleet")"),
            std::string::npos)
      << backlog()[0];
}

// A file system of its own over `folder`, in a private mount namespace of this thread (the one
// that writes the journal), unmounted on destruction.
class SmallCard {
 public:
  explicit SmallCard(std::filesystem::path folder) : _folder(std::move(folder)) {
    std::filesystem::create_directories(_folder);
    mounted = ::unshare(CLONE_NEWNS) == 0 &&
              ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
              ::mount("tmpfs", _folder.c_str(), "tmpfs", 0, "size=4m") == 0;
  }
  ~SmallCard() {
    if (mounted) {
      ::umount2(_folder.c_str(), MNT_DETACH);
    }
  }
  SmallCard(const SmallCard&) = delete;
  SmallCard& operator=(const SmallCard&) = delete;
  bool mounted = false;

 private:
  std::filesystem::path _folder;
};

// The journal's card full while the stores refuse the end of a charge: the journal's reserve
// takes the closed charge, and no further charge is taken while the card has no room for one's
// records. After a power cut the next process finds the charge's kept copy and holds it as the
// closed charge it is (the rule by which it is never closed again as a live one); once the card
// and the stores have room it is delivered once, and the kept copy is closed for good.
TEST_F(ChargeDeliveriesTest, AChargeClosedOnAFullCardIsKeptAndNeverClosedAgain) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root for a private mount namespace";
  }
  const std::filesystem::path folder_on_card = folder.path() / "card";
  const SmallCard card(folder_on_card);
  ASSERT_TRUE(card.mounted);
  ChargeJournal on_card{folder_on_card / "owed_charges-0.json"};
  dcf::testing::station::FullFolder full(folder_on_card.string());
  open_request();
  start_session();
  charge->register_measures(400.0, 10.0);
  clock.advance(1.0);
  charge->register_measures(400.0, 10.0);  // kept
  {
    ChargeDeliveries closing(logger, on_card);
    closing.resume(*charge, 0);
    EXPECT_TRUE(closing.records_kept());
    ASSERT_TRUE(full.fill());
    clock.advance(60.0);
    refuse_writes(true);
    ASSERT_TRUE(close_charge(*charge, 0, logger, nullptr, &closing));
    EXPECT_TRUE(closing.pending());
    EXPECT_FALSE(closing.records_kept());
    EXPECT_EQ(closing.records_not_kept_reason(),
              "No charge starts: the card has no room to keep a charge's records (" +
                  on_card.reserve_file().string() + " cannot be made whole)");
  }
  const std::string kept = dcf::testing::read_file(on_card.file());
  EXPECT_NE(kept.find("0a1b2c3d4e5f6071"), std::string::npos) << kept;

  // The cut: the volatile server empty, the kept copy on the persistent one.
  volatile_server().delete_(toolbox::Json::array({"charge-0:current", "auth:req-0"}));
  Charge next_record(0);
  ASSERT_TRUE(next_record.take_over_live_record());
  ChargeDeliveries next(logger, on_card);
  next.resume(next_record, 0);
  const std::optional<UtcTime> start = next_record.charge_start();
  ASSERT_TRUE(start.has_value());
  EXPECT_TRUE(next.holds(next_record.session_id().value_or(""),
                         format_utc(*start, Charge::_datetime_fmt())));
  EXPECT_TRUE(next.pending());

  full.empty();
  refuse_writes(false);
  next.retry(true);
  EXPECT_FALSE(next.pending());
  EXPECT_TRUE(next.records_kept());
  EXPECT_FALSE(std::filesystem::exists(on_card.file()));
  EXPECT_EQ(backlog().size(), 1u);
  EXPECT_EQ(stored_hash(persistent_server(), "charge-0:0a1b2c3d4e5f6071")["end"],
            "2026-03-01 10:01:01");
  Charge third(0);
  EXPECT_FALSE(third.take_over_live_record());
}

}  // namespace
}  // namespace dcf::evse::testing
