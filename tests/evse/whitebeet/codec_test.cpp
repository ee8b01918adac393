#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "src/evse/comm_module/warning.hpp"
#include "src/evse/whitebeet/codec.hpp"
#include "src/evse/whitebeet/payload_reader.hpp"
#include "toolbox/errors.hpp"

namespace dcf::evse::whitebeet {
namespace {

using Pair = std::pair<std::int64_t, std::int64_t>;

TEST(ExponentialCodec, Encoding) {
  const struct {
    ExponentialInput input;
    Exponential bytes;
  } cases[] = {
      {std::int64_t{400}, {0x00, 0x04, 0x02}},
      {std::int64_t{12500}, {0x00, 0x7D, 0x02}},
      {std::int64_t{0}, {0x00, 0x00, 0x00}},
      {std::int64_t{7}, {0x00, 0x07, 0x00}},
      {std::int64_t{10}, {0x00, 0x01, 0x01}},
      {std::int64_t{1200}, {0x00, 0x0C, 0x02}},
      {std::int64_t{100000}, {0x00, 0x64, 0x03}},
      {std::int64_t{1000000}, {0x03, 0xE8, 0x03}},
      {std::int64_t{350000}, {0x01, 0x5E, 0x03}},
      {std::int64_t{65535}, {0xFF, 0xFF, 0x00}},
      {std::int64_t{65535000}, {0xFF, 0xFF, 0x03}},
      {std::int64_t{655350}, {0xFF, 0xFF, 0x01}},
      {std::int64_t{33333}, {0x82, 0x35, 0x00}},
      {1.9, {0x00, 0x01, 0x00}},
      {0.9, {0x00, 0x00, 0x00}},
      {-0.5, {0x00, 0x00, 0x00}},
      {Pair{4005, 1}, {0x0F, 0xA5, 0x01}},
      {Pair{400, 0}, {0x01, 0x90, 0x00}},
      {Pair{65535, 255}, {0xFF, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value_to_exponential(c.input), c.bytes);
  }
  const ExponentialInput overflows[] = {
      std::int64_t{65536000},
      std::int64_t{65536},
      std::int64_t{-1},
      std::int64_t{-400},
      -1.0,
      Pair{4005, -1},
      Pair{1, 256},
      Pair{-1, 0},
      1e300,
      std::nan(""),
      -INFINITY,
  };
  for (const auto& input : overflows) {
    EXPECT_THROW(value_to_exponential(input), dcf::OverflowError);
  }
  Bytes out{0xAA};
  append_exponential(out, std::int64_t{400});
  EXPECT_EQ(out, (Bytes{0xAA, 0x00, 0x04, 0x02}));
}

TEST(PayloadReader, Reading) {
  const auto exponential = [](Bytes data) {
    PayloadReader reader(data);
    return reader.read_exponential();
  };
  EXPECT_EQ(exponential({0x00, 0x04, 0x02}), PhysicalValue(std::int64_t{400}));
  EXPECT_EQ(exponential({0x00, 0x7D, 0x02}), PhysicalValue(std::int64_t{12500}));
  EXPECT_EQ(exponential({0x0F, 0xA5, 0xFF}), PhysicalValue(400.5));
  EXPECT_EQ(exponential({0x30, 0x39, 0xFE}), PhysicalValue(123.45));
  EXPECT_EQ(exponential({0xFF, 0x06, 0xFF}), PhysicalValue(-25.0));
  EXPECT_EQ(exponential({0x82, 0x35, 0x00}), PhysicalValue(std::int64_t{-32203}));
  EXPECT_EQ(exponential({0x00, 0x01, 0x12}), PhysicalValue(std::int64_t{1000000000000000000}));
  EXPECT_EQ(exponential({0x00, 0x00, 0x7F}), PhysicalValue(std::int64_t{0}));
  EXPECT_THROW(exponential({0x00, 0x0A, 0x12}), dcf::OverflowError);  // 10^19
  EXPECT_THROW(exponential({0x7F, 0xFF, 0x7F}), dcf::OverflowError);

  const Bytes two{0x01, 0xF4};
  EXPECT_EQ(PayloadReader(two).read_int(2), 500u);
  const Bytes minus200{0xFF, 0x38};
  EXPECT_EQ(PayloadReader(minus200).read_int_signed(2), -200);
  const Bytes ff{0xFF};
  EXPECT_EQ(PayloadReader(ff).read_int(1), 255u);
  EXPECT_EQ(PayloadReader(ff).read_int_signed(1), -1);
  const Bytes a{0x41};
  EXPECT_EQ(PayloadReader(a).read_bytes(1), Bytes{0x41});

  // Wider than 64 bits: fits when the leading bytes carry nothing.
  const Bytes nine{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(PayloadReader(nine).read_int(9), 0xFFFFFFFFFFFFFFFFu);
  EXPECT_THROW(PayloadReader(nine).read_int_signed(9), dcf::OverflowError);  // 2^64 - 1
  const Bytes minus_one(9, 0xFF);
  EXPECT_EQ(PayloadReader(minus_one).read_int_signed(9), -1);
}

TEST(PayloadReader, BoundsAndFinalize) {
  const Bytes field{0x00, 0x04, 0x02, 0x01};
  PayloadReader reader(field, 3);
  EXPECT_EQ(reader.read_exponential(), PhysicalValue(std::int64_t{400}));
  EXPECT_NO_THROW(reader.finalize());
  reader.initialize(field, 4);
  reader.read_exponential();
  try {
    reader.finalize();
    ADD_FAILURE();
  } catch (const comm_module::Warning& e) {
    EXPECT_STREQ(e.what(), "More payload than expected! (read: 3, length: 4)");
  }
  reader.initialize(field, 2);
  try {
    reader.read_exponential();
    ADD_FAILURE();
  } catch (const comm_module::Warning& e) {
    EXPECT_STREQ(e.what(), "Less payload than expected!");
  }
  EXPECT_EQ(reader.bytes_read(), 0u);
  // A read that ends exactly at the length passes; zero-byte reads move nothing.
  EXPECT_EQ(reader.read_int(0), 0u);
  EXPECT_TRUE(reader.read_bytes(0).empty());
  EXPECT_EQ(reader.read_int(2), 4u);
  EXPECT_THROW(reader.read_int(1), comm_module::Warning);
  // A length beyond the data fails like a short payload, without reading outside it.
  reader.initialize(field, 10);
  EXPECT_EQ(reader.read_int(4), 0x00040201u);
  EXPECT_THROW(reader.read_int(1), comm_module::Warning);
  reader.initialize({}, 0);
  EXPECT_NO_THROW(reader.finalize());
  reader.initialize({}, 2);
  EXPECT_THROW(reader.finalize(), comm_module::Warning);
  // Nine bytes whose value needs more than 64 bits.
  const Bytes wide{0x01, 0, 0, 0, 0, 0, 0, 0, 0};
  reader.initialize(wide, 9);
  EXPECT_THROW(reader.read_int(9), dcf::OverflowError);
  EXPECT_THROW(reader.read_int_signed(9), dcf::OverflowError);
  EXPECT_EQ(reader.bytes_read(), 0u);
}

}  // namespace
}  // namespace dcf::evse::whitebeet
