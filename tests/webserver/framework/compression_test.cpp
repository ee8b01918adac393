#include "webserver/framework/compression.hpp"

#include <gtest/gtest.h>

#include "tests/fixtures/files.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace dcf::webserver::framework {
namespace {

TEST(Compression, TextLikeBodiesOfAtLeastTheLeastSizeOnly) {
  const struct {
    const char* type;
    std::size_t size;
    bool worth;
  } cases[] = {
      {"text/html; charset=utf-8", MIN_COMPRESSED_SIZE, true},
      {"text/html; charset=utf-8", MIN_COMPRESSED_SIZE - 1, false},
      {"application/json", 50000, true},
      {"Application/JSON; charset=utf-8", 50000, true},
      {"text/css", 5000, true},
      {"application/javascript", 5000, true},
      {"image/svg+xml", 5000, true},
      {"text/event-stream", 5000, false},
      {"application/zip", 5000, false},
      {"image/png", 5000, false},
      {"application/octet-stream", 5000, false},
      {"", 5000, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(worth_compressing(c.type, c.size), c.worth) << c.type << " " << c.size;
  }
}

TEST(Compression, GzipRoundTripsEmptyAndLargeBodies) {
  dcf::testing::TempDir dir;
  std::string large;
  for (int i = 0; i < 20000; ++i) {
    large += "{\"energy\": \"" + std::to_string(i * 37 % 1009) + ".5\"},";
  }
  for (const std::string& body : {std::string(), large}) {
    const std::string packed = gzip_fast(body);
    EXPECT_EQ(dcf::testing::gunzip(dir.write("body.gz", packed)), body);
  }
  EXPECT_LT(gzip_fast(large).size(), large.size() / 4);
}

}  // namespace
}  // namespace dcf::webserver::framework
