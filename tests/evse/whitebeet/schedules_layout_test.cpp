/*
 * Checks that the driver's encoder and the module model agree on the layout of a schedules answer.
 * The answers built here are encoded by encode_schedules and handed to sim::schedules_fit, whole,
 * shortened and lengthened. A last test sends a broken answer through the driver and expects the
 * module's refusal as a Warning.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/comm_module/schedules_layout.hpp"
#include "src/evse/comm_module/warning.hpp"
#include "src/evse/whitebeet/v2g_schedules.hpp"
#include "tests/evse/whitebeet/driver_fixture.hpp"

namespace dcf::evse::whitebeet {
namespace {

// Answers in every shape the layout has: energy or not, several tuples and entries, tariffs with
// several entries, consumption costs and costs.
std::vector<Bytes> answers() {
  // The smallest answer, with one tuple of one entry and neither energy nor tariffs. The others
  // are copies of it with parts added, so a failure points to the part that was added.
  const Schedules own{0, {{1, {{0, 172800, std::int64_t{20000}}}}}, {}, {}, {}};
  Schedules energy = own;
  energy.energy_to_be_delivered = std::int64_t{20000};
  Schedules tuples = own;
  tuples.schedule_tuples.push_back({-2, {{0, 60, std::int64_t{1}}, {60, 60, std::int64_t{2}}}});
  // A tuple without entries is part of the layout too, so its count of zero must be accepted.
  tuples.schedule_tuples.push_back({3, {}});
  const SalesTariffEntry entry{0, 3600, 1, {{std::int64_t{0}, {{0, 25, -3}, {1, 7, 2}}}}};
  const SalesTariff tariff{7, "Tariff", 2, {entry, entry}, "Sig", std::vector<int>(32, 0xAB)};
  Schedules tariffs = energy;
  tariffs.sales_tariff_tuples = std::vector<SalesTariff>{tariff, tariff};
  tariffs.signature_value = std::vector<int>(64, 0x11);
  return {encode_schedules(own), encode_schedules(energy), encode_schedules(tuples),
          encode_schedules(tariffs)};
}

TEST(SchedulesLayoutTest, TheModuleTakesWhatFitsTheLayoutExactly) {
  for (const Bytes& answer : answers()) {
    EXPECT_TRUE(sim::schedules_fit(answer)) << answer.size();
    // Tries each shorter prefix, down to the empty one when cut equals the size. No prefix may
    // pass as a complete answer, or a lost tail would go unnoticed.
    for (std::size_t cut = 1; cut <= answer.size(); ++cut) {
      ASSERT_FALSE(sim::schedules_fit(ByteView(answer).first(answer.size() - cut)))
          << answer.size() << " less " << cut;
    }
    Bytes longer = answer;
    // One byte too many must fail as well: the layout has to use up the whole payload.
    longer.push_back(0x00);
    EXPECT_FALSE(sim::schedules_fit(longer)) << answer.size();
  }
  // The energy's presence byte is 00 or 01.
  Bytes energy_byte = answers()[0];
  // The first answer carries no energy and no tariffs, so its energy presence byte is the last but
  // one.
  energy_byte[energy_byte.size() - 2] = 0x02;
  EXPECT_FALSE(sim::schedules_fit(energy_byte));
}

class SchedulesModelTest : public testing::DriverFixture {};

TEST_F(SchedulesModelTest, AnAnswerThatDoesNotFitIsMalformedData) {
  const Bytes cut = {0x00, 0x01, 0x00, 0x01, 0x00, 0x02};
  try {
    // Sends the bytes directly, past the encoder, which would not produce such a payload. The six
    // bytes break off inside the answer, and the module replies with return code 4.
    driver()._sendReceiveAck(0x27, 0x6C, ByteView(cut));
    FAIL() << "accepted";
  } catch (const comm_module::Warning& e) {
    EXPECT_EQ(std::string(e.what()),
              "Module did not accept command mod_id: 0x27, sub_id: 0x6c, return code: 0x4");
  }
}

}  // namespace
}  // namespace dcf::evse::whitebeet
