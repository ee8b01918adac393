/*
 * Checks how the station's configuration is written with 27 60 and read back with 27 61. A valid
 * base configuration is sent and compared byte by byte, then changed in one place or two to reach
 * the refusals and the limits. Prepared answers exercise the parser with optional, missing and
 * unreadable parts. The two directions do not share a layout: the two flags come last when
 * written, but before the energy transfer modes when read.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "src/evse/comm_module/warning.hpp"
#include "src/evse/whitebeet/whitebeet.hpp"
#include "tests/evse/whitebeet/driver_fixture.hpp"
#include "toolbox/errors.hpp"

namespace dcf::evse::whitebeet {
namespace {

// The station's configuration.
EvseConfiguration evse_config() {
  // The lists are protocol, payment methods and energy transfer modes. They are valid as they
  // stand, so a test that changes one field gets the refusal for that field.
  return {"+49*123*456*789", "DE*A23*E45B*78C", {0, 1}, {0}, {0, 1, 2, 3}, false, false};
}

class V2gConfigurationTest : public testing::DriverFixture {};

TEST_F(V2gConfigurationTest, TheStationsConfigurationAndItsReadBack) {
  Whitebeet& wb = driver();
  wb.v2gEvseSetConfiguration(evse_config());
  const auto sent = payloads(0x27, 0x60);
  ASSERT_EQ(sent.size(), 1u);
  // Texts and lists are preceded by their length, 0f being 15 characters; the two flags are single
  // bytes without one. In bytes that is 16 + 16 + 3 + 2 + 5 + 1 + 1 = 44.
  EXPECT_EQ(sent[0],
            "0f2b34392a3132332a3435362a373839"  // +49*123*456*789
            "0f44452a4132332a453435422a373843"  // DE*A23*E45B*78C
            "020001"
            "0100"
            "0400010203"
            "00"
            "00");
  EXPECT_EQ(sent[0].size(), 88u);  // 44 bytes
  const EvseConfigurationReadBack back = wb.v2gEvseGetConfiguration();
  // The leading 00 is the answer's return code. With payment method 0 alone the answer carries no
  // flags, so both read as absent although false was sent.
  EXPECT_EQ(back, (EvseConfigurationReadBack{{0x00},
                                             "+49*123*456*789",
                                             "DE*A23*E45B*78C",
                                             {0, 1},
                                             {0},
                                             std::nullopt,
                                             std::nullopt,
                                             {0, 1, 2, 3}}));
  // An id of non-ASCII characters counts its bytes.
  EvseConfiguration wide = evse_config();
  // The literal is split because a hex escape takes in every hex digit that follows, so the 1
  // would become part of \x84. The id is two characters but three bytes, hence the length 03
  // below.
  wide.evse_id_DIN =
      "\xc3\x84"
      "1";
  wb.v2gEvseSetConfiguration(wide);
  EXPECT_EQ(payloads(0x27, 0x60).back().substr(0, 8), "03c38431");
}

TEST_F(V2gConfigurationTest, RefusalsInTheKeysOrderSendNothing) {
  Whitebeet& wb = driver();
  // Works on a fresh copy of the valid configuration, so changes do not pile up from case to case.
  const auto with = [](const std::function<void(EvseConfiguration&)>& change) {
    EvseConfiguration config = evse_config();
    change(config);
    return config;
  };
  // The second case breaks the id and the protocol at once and expects the id's text, which fixes
  // the order of the checks. A value of 256 passes the length check and fails only as a byte.
  const struct {
    EvseConfiguration config;
    std::string text;
  } cases[] = {
      {with([](auto& c) { c.evse_id_DIN = std::string(33, 'D'); }),
       "evse_id_DIN needs to be of type str with maximum length 32"},
      {with([](auto& c) {
         c.evse_id_DIN = std::string(33, 'D');
         c.protocol.clear();
       }),
       "evse_id_DIN needs to be of type str with maximum length 32"},
      {with([](auto& c) { c.evse_id_ISO = std::string(39, 'I'); }),
       "evse_id_ISO needs to be of type str with maximum length 38"},
      {with([](auto& c) { c.protocol.clear(); }),
       "protocol needs to be of type list with length between 1 and 2"},
      {with([](auto& c) {
         c.payment_method = {0, 1, 2};
       }),
       "payment_method needs to be of type list with length between 1 and 2"},
      {with([](auto& c) { c.energy_transfer_mode.assign(7, 0); }),
       "energy_transfer_mode needs to be of type list with length between 1 and 6"},
      {with([](auto& c) { c.energy_transfer_mode.clear(); }),
       "energy_transfer_mode needs to be of type list with length between 1 and 6"},
      {with([](auto& c) { c.protocol = {256}; }), "bytes must be in range(0, 256)"},
  };
  for (const auto& c : cases) {
    try {
      wb.v2gEvseSetConfiguration(c.config);
      ADD_FAILURE() << "no error: " << c.text;
    } catch (const dcf::ValueError& e) {
      EXPECT_EQ(e.what(), c.text);
    }
  }
  // Checked once after the whole table: no refused configuration may send even a part of itself.
  EXPECT_TRUE(payloads(0x27, 0x60).empty());
  // The limits themselves pass.
  wb.v2gEvseSetConfiguration(with([](auto& c) {
    c.evse_id_DIN = std::string(32, 'D');
    c.evse_id_ISO = std::string(38, 'I');
    c.energy_transfer_mode.assign(6, 1);
  }));
  // 20 is the length of the longest id, 32 characters.
  EXPECT_EQ(payloads(0x27, 0x60).back().substr(0, 2), "20");
}

TEST_F(V2gConfigurationTest, ReadBackAnswers) {
  Whitebeet& wb = driver();
  // With payment methods 00 and 01 the two flag bytes 01 and 00 follow, read as true and false,
  // and after them the list with the one energy transfer mode 02.
  control({"answer", "0x27", "0x61", "raw",
           "00"
           "024142"
           "0143"
           "0101"
           "020001"
           "01"
           "00"
           "0102"});
  EXPECT_EQ(
      wb.v2gEvseGetConfiguration(),
      (EvseConfigurationReadBack{{0x00}, "AB", "C", {0x01}, {0x00, 0x01}, true, false, {0x02}}));
  // Here the payment list holds 00 alone, so the next byte is already the length of the energy
  // transfer modes and both flags stay empty. The two ff bytes left over are ignored.
  control({"answer", "0x27", "0x61", "raw",
           "00"
           "024142"
           "0143"
           "0101"
           "0100"
           "0102"
           "ffff"});
  EXPECT_EQ(wb.v2gEvseGetConfiguration(),
            (EvseConfigurationReadBack{
                {0x00}, "AB", "C", {0x01}, {0x00}, std::nullopt, std::nullopt, {0x02}}));
  // The answers end after the return code, after the first id, and between the two flags. The last
  // entry is one string written in pieces.
  for (const char* raw : {"00", "00024142",
                          "00"
                          "024142"
                          "0143"
                          "0101"
                          "020001"
                          "01"}) {
    control({"answer", "0x27", "0x61", "raw", raw});
    try {
      wb.v2gEvseGetConfiguration();
      ADD_FAILURE() << raw;
    } catch (const comm_module::Warning& e) {
      EXPECT_STREQ(e.what(), "Less payload than expected!");
    }
  }
  // All lengths add up, but the id's one byte ff is not valid text. That is a ValueError, not the
  // Warning for a payload that is too short.
  control({"answer", "0x27", "0x61", "raw",
           "00"
           "01ff"
           "00"
           "00"
           "00"
           "00"});
  EXPECT_THROW(wb.v2gEvseGetConfiguration(), dcf::ValueError);
}

}  // namespace
}  // namespace dcf::evse::whitebeet
