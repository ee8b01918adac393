#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "src/evse/whitebeet/v2g_schedules.hpp"
#include "src/evse/whitebeet/whitebeet.hpp"
#include "tests/evse/whitebeet/driver_fixture.hpp"
#include "toolbox/errors.hpp"

namespace dcf::evse::whitebeet {
namespace {

using Pair = std::pair<std::int64_t, std::int64_t>;

// The charger's own answer: one tuple, one entry of 48 hours at the given power.
Schedules own_answer(ExponentialInput power = std::int64_t{20000}) {
  return {0, {{1, {{0, 172800, power}}}}, std::nullopt, std::nullopt, std::nullopt};
}

SalesTariff one_tariff() {
  return {1,   "T",
          1,   {{0, 3600, 1, {{std::int64_t{0}, {{0, 25, -3}}}}}},
          "S", std::vector<int>(32, 0xAB)};
}

class V2gSchedulesTest : public testing::DriverFixture {};

TEST_F(V2gSchedulesTest, GoldenPayloads) {
  Whitebeet& wb = driver();
  wb.v2g_evse_set_schedules(own_answer());
  Schedules energy = own_answer();
  energy.energy_to_be_delivered = std::int64_t{20000};
  wb.v2g_evse_set_schedules(energy);
  wb.v2g_evse_set_schedules(own_answer(20000.7));
  Schedules tariffs = own_answer();
  tariffs.sales_tariff_tuples = std::vector<SalesTariff>{one_tariff()};
  tariffs.signature_value = std::vector<int>(64, 0x11);
  wb.v2g_evse_set_schedules(tariffs);
  Schedules empty_tariffs = own_answer();
  empty_tariffs.sales_tariff_tuples = std::vector<SalesTariff>{};
  wb.v2g_evse_set_schedules(empty_tariffs);
  const auto sent = payloads(0x27, 0x6C);
  ASSERT_EQ(sent.size(), 5u);
  const std::string own =
      "00"
      "01"
      "0001"
      "0001"
      "00000000"
      "0002a300"
      "001403"
      "00"
      "00";
  EXPECT_EQ(sent[0], own);
  EXPECT_EQ(sent[0].size(), 38u);  // 19 bytes
  EXPECT_EQ(sent[1],
            "00"
            "01"
            "0001"
            "0001"
            "00000000"
            "0002a300"
            "001403"
            "01001403"
            "00");
  EXPECT_EQ(sent[2], own);
  std::string digest;
  for (int i = 0; i < 32; ++i) {
    digest += "ab";
  }
  std::string signature = "40";
  for (int i = 0; i < 64; ++i) {
    signature += "11";
  }
  EXPECT_EQ(sent[3],
            "00"
            "01"
            "0001"
            "0001"
            "00000000"
            "0002a300"
            "001403"
            "00"
            "01"
            "01"
            "0154"
            "01"
            "0001"
            "00000000"
            "00000e10"
            "01"
            "01"
            "000000"
            "01"
            "00"
            "00000019"
            "fd"
            "0153"
            "20" +
                digest + signature);
  EXPECT_EQ(sent[4], own);
}

TEST_F(V2gSchedulesTest, RefusalsSendNothing) {
  Whitebeet& wb = driver();
  const auto with = [](const std::function<void(Schedules&)>& change) {
    Schedules s = own_answer();
    s.sales_tariff_tuples = std::vector<SalesTariff>{one_tariff()};
    s.signature_value = std::vector<int>(64, 0);
    change(s);
    return s;
  };
  const struct {
    Schedules schedules;
    std::string text;
  } cases[] = {
      {with([](auto& s) { s.code = 2; }), "code needs to be of type int and in range 0 to 1"},
      {with([](auto& s) { s.schedule_tuples[0].schedule_tuple_id = 32768; }),
       "schedule_tuple_id needs to be of type int with range -32768 to 32768"},
      {with([](auto& s) { s.schedule_tuples[0].schedules[0].start = 4294967296; }),
       "start needs to be of type int with range 0 to 4294967296"},
      {with([](auto& s) { s.signature_value->pop_back(); }),
       "signature_value needs to be of type list with length 64"},
      {with([](auto& s) { (*s.sales_tariff_tuples)[0].sales_tariff_id = 0; }),
       "sales_tariff_id needs to be of type int with range 1 to 255"},
      {with([](auto& s) {
         (*s.sales_tariff_tuples)[0].sales_tariff_entries.resize(
             11, (*s.sales_tariff_tuples)[0].sales_tariff_entries[0]);
       }),
       "sales_tariff_entries needs to be of type list with length between 1 or 10"},
      {with([](auto& s) {
         (*s.sales_tariff_tuples)[0].sales_tariff_entries[0].time_interval_start = 16777215;
       }),
       "time_interval_start needs to be of type int with range 0 to 16777214"},
      {with([](auto& s) {
         (*s.sales_tariff_tuples)[0].sales_tariff_entries[0].time_interval_duration = 86401;
       }),
       "time_interval_duration needs to be of type int with range 0 to 86400"},
      {with([](auto& s) {
         (*s.sales_tariff_tuples)[0]
             .sales_tariff_entries[0]
             .consumption_costs[0]
             .costs[0]
             .amount_multiplier = 4;
       }),
       "amount_multiplier needs to be of type int with range -3 to 3"},
      {with([](auto& s) {
         // The third tuple fails; the first two were encoded already.
         s.schedule_tuples.push_back(s.schedule_tuples[0]);
         s.schedule_tuples.push_back(s.schedule_tuples[0]);
         s.schedule_tuples[2].schedules[0].interval = -1;
       }),
       "interval needs to be of type int with range 0 to 4294967296"},
  };
  for (const auto& c : cases) {
    try {
      wb.v2g_evse_set_schedules(c.schedules);
      ADD_FAILURE() << "no error: " << c.text;
    } catch (const dcf::ValueError& e) {
      EXPECT_EQ(e.what(), c.text);
    }
  }
  EXPECT_THROW(wb.v2g_evse_set_schedules(own_answer(std::int64_t{65537})), dcf::OverflowError);
  EXPECT_TRUE(payloads(0x27, 0x6C).empty());
  // The limits that pass, and a negative tuple id as two's complement.
  Schedules edges = with([](auto& s) {
    s.schedule_tuples[0].schedule_tuple_id = -2;
    s.schedule_tuples[0].schedules[0].start = 4294967295;
    s.energy_to_be_delivered = Pair{15005, 1};
    (*s.sales_tariff_tuples)[0].sales_tariff_entries.resize(
        10, (*s.sales_tariff_tuples)[0].sales_tariff_entries[0]);
  });
  wb.v2g_evse_set_schedules(edges);
  const std::string sent = payloads(0x27, 0x6C).back();
  EXPECT_EQ(sent.substr(0, 20), "0001fffe0001ffffffff");
  EXPECT_NE(sent.find("013a9d01"), std::string::npos);
  EXPECT_NE(sent.find("000a"), std::string::npos);
}

}  // namespace
}  // namespace dcf::evse::whitebeet
