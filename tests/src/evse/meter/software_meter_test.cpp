#include "src/evse/meter/software_meter.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "src/evse/meter/get_meter.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/src/evse/charging_store.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/json.hpp"

namespace dcf::evse {
namespace {

using testing::persistent_server;
using testing::stored_hash;
using testing::volatile_server;
using toolbox::Json;

class Meter : public testing::ChargingStoreTest {};

// A subscription whose confirmation came back, so nothing published afterwards is missed.
redis_utils::PubSub confirmed_subscription(const std::string& channel) {
  redis_utils::PubSub sub = volatile_server().pubsub();
  sub.subscribe(channel);
  const auto confirmation = sub.get_message(5.0);
  EXPECT_TRUE(confirmation && confirmation->type == "subscribe");
  return sub;
}

Json register_text(int conn_id) {
  return persistent_server().hget("meter-" + std::to_string(conn_id), "energy",
                                  {.conversion = false});
}

TEST_F(Meter, ANeverFedConnectorReadsZeroEverywhere) {
  auto meter = get_meter(0);
  EXPECT_EQ(meter->hash_key(), "meter-0");
  EXPECT_EQ(meter->energy(), 0.0);
  EXPECT_EQ(meter->get_total_imported(), 0.0);
  EXPECT_EQ(meter->power(), 0.0);
  EXPECT_EQ(meter->get_voltage(), (PhaseValues{0.0, 0.0, 0.0}));
  EXPECT_EQ(meter->get_intensity(), (PhaseValues{0.0, 0.0, 0.0}));
  EXPECT_EQ(Json(meter->get_power({.total = false, .kw = true})),
            Json::parse(R"({"L1": 0.0, "L2": 0.0, "L3": 0.0})"));
}

TEST_F(Meter, ASampleIsStoredInOneHashAndPublishedInTheSameOrder) {
  auto sub = confirmed_subscription("meter-0:update");
  get_meter(0)->update_measures(10.0, 400.0);
  EXPECT_EQ(stored_hash(volatile_server(), "meter-0"),
            Json::parse(R"({"amperage": "10.0", "voltage": "400.0", "power": "4000.0"})"));
  const auto message = sub.get_message(5.0);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->data, R"({"amperage": 10.0, "voltage": 400.0, "power": 4000.0})");
}

TEST_F(Meter, ViewsReadWhatAnyFeederStored) {
  get_meter(0)->update_measures(30.0, 400.0);
  auto reader = get_meter(0);  // a reader of its own, as other processes have
  EXPECT_EQ(reader->get_intensity(), (PhaseValues{10.0, 10.0, 10.0}));
  EXPECT_EQ(reader->get_voltage(), (PhaseValues{400.0, 400.0, 400.0}));
  const struct {
    PowerView view;
    const char* expected;
  } cases[] = {
      {{.total = false, .kw = false}, R"({"L1": 12000.0, "L2": 12000.0, "L3": 12000.0})"},
      {{.total = true, .kw = false}, "12000.0"},
      {{.total = false, .kw = true}, R"({"L1": 12.0, "L2": 12.0, "L3": 12.0})"},
      {{.total = true, .kw = true}, "12.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reader->get_power(c.view), Json::parse(c.expected)) << c.expected;
  }
  EXPECT_EQ(reader->get_power(), (PhaseValues{12000.0, 12000.0, 12000.0}));
  EXPECT_EQ(reader->get_total_exported(), 0.0);
}

TEST_F(Meter, TheRegisterGrowsOnceMoreThanTheThresholdIsPending) {
  auto meter = get_meter(0);
  meter->register_delta_energy(60.0);
  EXPECT_TRUE(register_text(0).is_null());
  meter->register_delta_energy(50.0);
  EXPECT_EQ(register_text(0), "110");  // one increment of the whole amount
  EXPECT_EQ(meter->pending_energy(), 0.0);

  meter->register_delta_energy(40.0);
  meter->register_delta_energy(60.0);  // exactly the threshold stays pending
  EXPECT_EQ(register_text(0), "110");
  EXPECT_EQ(meter->pending_energy(), 100.0);
  meter->register_delta_energy(0.5);
  EXPECT_EQ(register_text(0), "210.5");
  EXPECT_EQ(get_meter(0)->energy(), 210.5);
}

TEST_F(Meter, ConnectorsKeepSeparateRecords) {
  auto first = get_meter(0);
  auto second = get_meter(1);
  first->update_measures(10.0, 400.0);
  second->update_measures(20.0, 500.0);
  first->register_delta_energy(150.0);
  second->register_delta_energy(250.0);
  EXPECT_EQ(get_meter(0)->power(), 4000.0);
  EXPECT_EQ(get_meter(1)->power(), 10000.0);
  EXPECT_EQ(get_meter(0)->energy(), 150.0);
  EXPECT_EQ(get_meter(1)->energy(), 250.0);
}

// What is pending below the threshold reaches the register when the feeder flushes at an
// orderly end, so a new process's meter reads it.
TEST_F(Meter, PendingEnergySurvivesAnOrderlyEnd) {
  {
    auto feeder = get_meter(0);
    feeder->register_delta_energy(99.0);
    feeder->flush();
    EXPECT_EQ(feeder->pending_energy(), 0.0);
    feeder->flush();  // nothing pending: no write
  }
  EXPECT_EQ(register_text(0), "99");
  EXPECT_EQ(get_meter(0)->energy(), 99.0);
}

// A failed increment (a register the server cannot add to) keeps the whole amount pending for
// the next try, by threshold or by flush.
TEST_F(Meter, AFailedIncrementIsOfferedAgain) {
  auto meter = get_meter(0);
  meter->register_delta_energy(1.0);
  persistent_server().hset("meter-0", "energy", "not a number");
  EXPECT_THROW(meter->register_delta_energy(120.0), redis_utils::ResponseError);
  EXPECT_EQ(meter->pending_energy(), 121.0);
  EXPECT_THROW(meter->flush(), redis_utils::ResponseError);
  EXPECT_EQ(meter->pending_energy(), 121.0);
  EXPECT_THROW((void)meter->energy(), dcf::ValueError);  // the register's text is no number

  persistent_server().hdel("meter-0", {"energy"});
  meter->register_delta_energy(5.0);
  EXPECT_EQ(register_text(0), "126");
  EXPECT_EQ(meter->pending_energy(), 0.0);
}

// A register that cannot be read fails the feeder before it counts: the amount stays pending.
TEST_F(Meter, AnUnreadableRegisterKeepsTheAmountPending) {
  persistent_server().hset("meter-0", "energy", "not a number");
  auto meter = get_meter(0);
  EXPECT_THROW(meter->register_delta_energy(20.0), dcf::ValueError);
  EXPECT_EQ(meter->pending_energy(), 20.0);
  persistent_server().hset("meter-0", "energy", "7");
  meter->register_delta_energy(1.0);
  EXPECT_EQ(get_meter(0)->energy(), 28.0);
}

// Readers get the energy delivered to the last increment, also while it is pending below the
// register's step; a feeder that ended without flushing leaves it to its successor, which moves
// it into the register before it counts on, once.
TEST_F(Meter, ReadersGetThePendingEnergyAndASuccessorRegistersIt) {
  persistent_server().hset("meter-0", "energy", "1000.5");
  {
    auto feeder = get_meter(0);
    feeder->register_delta_energy(60.0);
    EXPECT_EQ(get_meter(0)->energy(), 1060.5);
    EXPECT_EQ(get_meter(0)->get_total_imported(), 1060.5);
    EXPECT_EQ(register_text(0), "1000.5");
    feeder->register_delta_energy(20.25);
    EXPECT_EQ(get_meter(0)->energy(), 1080.75);
  }  // ends without a flush, as a killed process does
  EXPECT_EQ(get_meter(0)->energy(), 1080.75);

  {
    auto successor = get_meter(0);
    successor->flush();  // what a new charging process does first
    EXPECT_EQ(register_text(0), "1080.75");
    successor->register_delta_energy(30.0);
    // Counted, not yet on the storage device: not sent.
    EXPECT_EQ(get_meter(0)->energy(), 1080.75);
    EXPECT_EQ(register_text(0), "1080.75");
  }  // killed too
  auto third = get_meter(0);
  third->flush();  // its predecessor's count is above the register by what is pending
  EXPECT_EQ(register_text(0), "1110.75");
  EXPECT_EQ(get_meter(0)->energy(), 1110.75);
  third->flush();
  EXPECT_EQ(register_text(0), "1110.75");  // taken over once
}

// The register is written as the figure the count reaches: a write that the server applied but
// whose answer never came, sent again with more counted, counts once, and a register found above
// the count is left as it is.
TEST_F(Meter, AWriteSentAgainCountsOnceAndTheRegisterNeverGoesBack) {
  auto meter = get_meter(0);
  meter->register_delta_energy(60.0);
  // The server took a write of the 60 Wh; its answer was lost, so they are still pending here.
  persistent_server().hset("meter-0", "energy", "60");
  meter->register_delta_energy(50.0);
  EXPECT_EQ(register_text(0), "110");
  EXPECT_EQ(meter->pending_energy(), 0.0);

  persistent_server().hset("meter-0", "energy", "500");
  meter->register_delta_energy(1.0);
  meter->flush();
  EXPECT_EQ(register_text(0), "500");
  EXPECT_TRUE(meter->registered_at_least(500.0));
  EXPECT_FALSE(meter->registered_at_least(500.5));
}

// What a predecessor is known to have counted without the register taking it (its closed
// charges' journal) is where the next feeder counts on from, once.
TEST_F(Meter, AFeederCountsOnFromWhatItsPredecessorCounted) {
  persistent_server().hset("meter-0", "energy", "100");
  auto meter = get_meter(0);
  meter->take_over_at_least(130.0);
  meter->take_over_at_least(120.0);  // an older figure changes nothing
  meter->count(5.0);
  meter->flush();
  EXPECT_EQ(register_text(0), "135");
  EXPECT_EQ(meter->register_target(), 135.0);
  meter->take_over_at_least(130.0);  // known already
  meter->flush();
  EXPECT_EQ(register_text(0), "135");
}

// A keep writes the register up to the count, the stamp of the sample kept and the kept record
// in one step; the record is replaced whole at each keep.
TEST_F(Meter, AKeepWritesTheRegisterTheStampAndTheWholeRecordTogether) {
  auto meter = get_meter(0);
  meter->count(12.5);
  meter->keep(1700000000.5, "kept-0",
              Json{{"session_id", "S1"}, {"energy", 12.5}, {"card", "abc"}});
  EXPECT_EQ(register_text(0), "12.5");
  EXPECT_EQ(get_meter(0)->kept_at(), 1700000000.5);
  EXPECT_EQ(stored_hash(persistent_server(), "kept-0"),
            Json::parse(R"({"session_id": "S1", "energy": "12.5", "card": "abc"})"));
  meter->count(1.0);
  meter->keep(1700000001.5, "kept-0", Json{{"session_id", "S2"}});
  EXPECT_EQ(register_text(0), "13.5");
  EXPECT_EQ(stored_hash(persistent_server(), "kept-0"), Json::parse(R"({"session_id": "S2"})"));
  EXPECT_EQ(meter->pending_energy(), 0.0);
}

// No figure is sent above what the storage device holds: the count ahead of the last synced
// write is not, nor a start reading above it. A power cut that takes the persistent server's
// last second, and the volatile server with it, leaves the figure on the device: readers get it
// and the next feeder counts on from it.
TEST_F(Meter, NoFigureIsSentAboveTheSyncedKeepAndACutFindsIt) {
  auto feeder = get_meter(0);
  feeder->count(40.0);
  feeder->keep(1700000000.0, "live_charge-0", Json{{"energy", 40.0}});
  EXPECT_EQ(get_meter(0)->energy(), 40.0);
  feeder->count(2.5);
  feeder->write(0.5);  // the running count, ahead of the sample
  EXPECT_EQ(volatile_server().hget("meter-0", "energy", {.conversion = false}), "43.0");
  EXPECT_EQ(get_meter(0)->energy(), 40.0);
  feeder->keep(1700000000.8, "live_charge-0", Json{{"energy", 42.5}});
  EXPECT_EQ(get_meter(0)->energy(), 42.5);

  // The cut: the volatile server empty, the persistent one a keep behind.
  feeder.reset();
  volatile_server().delete_("meter-0");
  persistent_server().hset("meter-0", Json{{"energy", "40"}, {"kept_at", "1700000000.0"}});
  EXPECT_EQ(get_meter(0)->energy(), 42.5);
  EXPECT_EQ(get_meter(0)->kept_at(), 1700000000.8);
  auto next = get_meter(0);
  next->count(1.0);
  next->mark_charge_start();
  EXPECT_EQ(get_meter(0)->charge_start_energy(), 43.5);
  next->flush();
  EXPECT_EQ(register_text(0), "43.5");
  EXPECT_EQ(get_meter(0)->energy(), 43.5);
}

// A device that refuses the synced keep holds every figure sent where it last took one, with an
// error line once; the register goes on in the persistent server, and the figures follow it once
// the device takes the keep again.
TEST_F(Meter, AFailingDeviceHoldsTheFiguresSentWhereItLastTookThem) {
  const std::filesystem::path file = SyncedKeep::of_connector(0);
  get_meter(0)->register_delta_energy(110.0);
  EXPECT_EQ(get_meter(0)->energy(), 110.0);
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);  // what can never be opened for writing

  const dcf::testing::LogCapture log("SoftwareMeter-0", log::INFO);
  auto feeder = get_meter(0);
  feeder->register_delta_energy(105.0);
  feeder->register_delta_energy(102.0);
  EXPECT_EQ(register_text(0), "317");
  EXPECT_EQ(get_meter(0)->energy(), 110.0);
  std::size_t errors = 0;
  for (const auto& line : log.lines()) {
    errors += line.level == log::ERROR ? 1 : 0;
  }
  EXPECT_EQ(errors, 1u);

  std::filesystem::remove(file);
  feeder->flush();
  EXPECT_EQ(get_meter(0)->energy(), 317.0);
  EXPECT_TRUE(log.contains(log::INFO, "The energy register is kept on the storage device again"));
}

}  // namespace
}  // namespace dcf::evse
