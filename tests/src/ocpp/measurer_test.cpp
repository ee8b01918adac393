// This charger's measurer on the Redis pair: the connectors' real software meters fed as the
// charging process feeds them, the user's power setting and the live charge record.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "src/evse/charge/charge.hpp"
#include "src/evse/meter/software_meter.hpp"
#include "src/ocpp/morlan_measurer_adapter.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/src/ocpp/adapter_fixture.hpp"
#include "toolbox/errors.hpp"

namespace dcf::morlan::ocpp::testing {
namespace {

using dcf::ocpp16::IntegerMap;
using dcf::ocpp16::Location;
using dcf::ocpp16::Measurand;
using dcf::ocpp16::ReadingMap;

class MeasurerTest : public AdapterTest {
 protected:
  // What the charging process of `conn_id` writes: one sample, then an energy amount moved
  // into the register.
  static void feed(int conn_id, double amperage, double voltage, double energy_wh) {
    evse::SoftwareMeter meter(conn_id);
    meter.update_measures(amperage, voltage);
    if (energy_wh > 0) {
      meter.register_delta_energy(energy_wh);
      meter.flush();
    }
  }

  void SetUp() override {
    AdapterTest::SetUp();
    _ma = std::make_unique<MorlanMeasurerAdapter>();
  }

  std::unique_ptr<MorlanMeasurerAdapter> _ma;  // the store exists from SetUp on
  MorlanMeasurerAdapter& ma() { return *_ma; }
};

ReadingMap outlet(double value) {
  return {{Location::outlet, value}};
}

TEST_F(MeasurerTest, MeterReadingsByOcppConnectorId) {
  struct Row {
    const char* name;
    int conn_id;  // written
    double amperage, voltage, energy;
    std::int64_t ocpp_id;  // read
    ReadingMap current, volts, power, energy_map;
    std::int64_t meter_value;
  };
  const std::vector<Row> rows = {
      {"fraction of a Wh dropped", 0, 0.0, 0.0, 1234.9, 1, outlet(0.0), outlet(0.0), outlet(0.0),
       outlet(1234.9), 1234},
      {"400 V at 50 A", 0, 50.0, 400.0, 0, 1, outlet(50.0), outlet(400.0), outlet(20000.0),
       outlet(0.0), 0},
      {"empty meter", 0, 0, 0, 0, 1, outlet(0.0), outlet(0.0), outlet(0.0), outlet(0.0), 0},
      {"second connector is OCPP 2", 1, 10.5, 230.0, 100.5, 2, outlet(10.5), outlet(230.0),
       outlet(2415.0), outlet(100.5), 100},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    dcf::testing::RedisPair::get().flush_all();
    remove_synced_keeps();
    if (row.amperage != 0 || row.voltage != 0 || row.energy != 0) {  // else no field at all
      feed(row.conn_id, row.amperage, row.voltage, row.energy);
    }
    EXPECT_EQ(ma().get_current_import(row.ocpp_id), row.current);
    EXPECT_EQ(ma().get_voltage(row.ocpp_id), row.volts);
    EXPECT_EQ(ma().get_power_active_import(row.ocpp_id), row.power);
    EXPECT_EQ(ma().get_energy_active_import(row.ocpp_id), row.energy_map);
    EXPECT_EQ(ma().get_meter_value(row.ocpp_id), row.meter_value);
  }
  // The other connector's meter is not the one read.
  dcf::testing::RedisPair::get().flush_all();
  remove_synced_keeps();
  feed(1, 32.0, 400.0, 0);
  EXPECT_EQ(ma().get_current_import(1), outlet(0.0));
  EXPECT_EQ(ma().get_current_import(2), outlet(32.0));
}

TEST_F(MeasurerTest, AnIdWithoutMeterIsAKeyError) {
  for (const std::int64_t id : {0, 3}) {
    SCOPED_TRACE(id);
    EXPECT_THROW(ma().get_meter_value(id), dcf::KeyError);
    EXPECT_THROW(ma().get_current_import(id), dcf::KeyError);
    EXPECT_THROW(ma().get_energy_active_import(id), dcf::KeyError);
    EXPECT_THROW(ma().get_power_active_import(id), dcf::KeyError);
    EXPECT_THROW(ma().get_voltage(id), dcf::KeyError);
  }
}

TEST_F(MeasurerTest, OfferedPowerIsTheConnectorsPowerSetting) {
  EXPECT_EQ(ma().get_power_offered(1), (IntegerMap{{Location::body, 20000}}));  // the default
  set_switch("BASIC", "power", 11000, 1);
  EXPECT_EQ(ma().get_power_offered(2), (IntegerMap{{Location::body, 11000}}));
  EXPECT_EQ(ma().get_power_offered(1), (IntegerMap{{Location::body, 20000}}));
}

TEST_F(MeasurerTest, StateOfChargeOnlyDuringACharge) {
  EXPECT_EQ(ma().get_soc(1), IntegerMap{});  // no record
  evse::Charge charge(0);
  charge.start();
  EXPECT_EQ(ma().get_soc(1), IntegerMap{});  // the car told nothing yet
  charge.soc(57);
  EXPECT_EQ(ma().get_soc(1), (IntegerMap{{Location::ev, 57}}));
  EXPECT_EQ(ma().get_soc(2), IntegerMap{});
  charge.reset();
  EXPECT_EQ(ma().get_soc(1), IntegerMap{});
}

// The meter counts what the charging process has pending below the register's step, and sends
// it once it is on the storage device (at the charge's keeps, its start and its end); a charge's
// start reading is the meter when the charge began, and its energy has settled once the charge
// has ended (or when none runs).
TEST_F(MeasurerTest, PendingEnergyIsCountedAndTheChargeHasItsStartReading) {
  evse::Charge charge(0);
  charge.meter().register_delta_energy(5.0);
  EXPECT_EQ(ma().get_meter_start(1), 5);  // no charge begun: the meter now
  EXPECT_TRUE(ma().energy_settled(1));
  charge.start();
  charge.meter().register_delta_energy(60.4);
  EXPECT_EQ(ma().get_meter_value(1), 5);  // not yet on the device
  charge.meter().keep(2000.0, charge._redis_kept_key(), toolbox::Json::object());
  EXPECT_EQ(ma().get_meter_value(1), 65);
  EXPECT_EQ(ma().get_energy_active_import(1), outlet(65.4));
  EXPECT_EQ(ma().get_meter_start(1), 5);
  EXPECT_FALSE(ma().energy_settled(1));
  EXPECT_TRUE(ma().energy_settled(2));
  charge.stop();
  EXPECT_TRUE(ma().energy_settled(1));
  EXPECT_EQ(ma().get_meter_value(1), 65);
  EXPECT_EQ(ma().get_meter_start(1), 5);  // a start reported late still gets it
  charge.reset();
  EXPECT_TRUE(ma().energy_settled(1));
  EXPECT_EQ(ma().get_meter_start(1), 65);
}

// The end of a connector's last charge is the later of the end its meter recorded and the last
// sample its meter kept of a running charge: after a power cut, the end of the charge it cut.
TEST_F(MeasurerTest, TheChargesEndIsTheLaterOfItsRecordedEndAndItsLastKeptSample) {
  evse::SoftwareMeter meter(0);
  EXPECT_EQ(ma().charge_end(1), std::nullopt);
  meter.mark_charge_end(1000.5);
  EXPECT_EQ(ma().charge_end(1), 1000.5);
  meter.keep(2000.25, "live_charge-0", toolbox::Json::object());  // a later charge, cut
  EXPECT_EQ(ma().charge_end(1), 2000.25);
  meter.mark_charge_end(2001.0);  // ended in order
  EXPECT_EQ(ma().charge_end(1), 2001.0);
  EXPECT_EQ(ma().charge_end(2), std::nullopt);
}

TEST_F(MeasurerTest, UnservedMeasurandsFailWithoutMessageAndReadNothing) {
  using Getter = std::function<void(std::int64_t)>;
  const std::vector<std::pair<const char*, Getter>> getters = {
      {"current offered", [&](std::int64_t c) { ma().get_current_offered(c); }},
      {"reactive energy", [&](std::int64_t c) { ma().get_energy_reactive_import(c); }},
      {"energy interval", [&](std::int64_t c) { ma().get_energy_active_import_interval(c); }},
      {"reactive interval", [&](std::int64_t c) { ma().get_energy_reactive_import_interval(c); }},
      {"frequency", [&](std::int64_t c) { ma().get_frequency(c); }},
      {"power factor", [&](std::int64_t c) { ma().get_power_factor(c); }},
      {"reactive power", [&](std::int64_t c) { ma().get_power_reactive_import(c); }},
  };
  dcf::testing::RedisPair::get().volatile_server().command({"CONFIG", "RESETSTAT"});
  for (const auto& [name, getter] : getters) {
    for (const std::int64_t id : {0, 1, 2, 7}) {
      SCOPED_TRACE(std::string(name) + " " + std::to_string(id));
      try {
        getter(id);
        ADD_FAILURE() << "no error";
      } catch (const dcf::NotImplementedError& e) {
        EXPECT_STREQ(e.what(), "");
      }
    }
  }
  const std::string stats =
      dcf::testing::RedisPair::get().volatile_server().command({"INFO", "commandstats"});
  EXPECT_EQ(stats.find("cmdstat_hget"), std::string::npos) << stats;
}

TEST_F(MeasurerTest, SupportedMeasurandsANewListInOrder) {
  const std::vector<Measurand> expected = {Measurand::current_import,
                                           Measurand::energy_active_import_register,
                                           Measurand::power_active_import,
                                           Measurand::power_offered,
                                           Measurand::voltage,
                                           Measurand::soc};
  std::vector<Measurand> first = ma().supported_measurands();
  EXPECT_EQ(first, expected);
  first.clear();
  EXPECT_EQ(ma().supported_measurands(), expected);
}

}  // namespace
}  // namespace dcf::morlan::ocpp::testing
