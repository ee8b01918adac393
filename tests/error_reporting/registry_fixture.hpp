#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "error_reporting/handler.hpp"
#include "redis_utils/redis_interface.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/redis_pair.hpp"

namespace dcf::error_reporting::testing {

// Creation time `second` seconds after 2026-01-01T00:00:00+00:00.
Timestamp at(int second);

// Whether an ERROR line with this text, followed by the error that caused it, was logged.
bool logged_with_error(const dcf::testing::LogCapture& log, const std::string& text);

// A fault registry on the test servers, emptied before every test.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Stores `record` as the registry does, under connector `conn_id`; returns its key.
  std::string put(int conn_id, const ErrorData& record) const;
  // Stores `count` records of connector `conn_id` created one second apart from `first_second`,
  // with the uuids "seed-<n>"; returns their keys, oldest first.
  std::vector<std::string> seed(int conn_id, int count, int first_second = 0) const;
  // Every record key of a connector, sorted.
  std::vector<std::string> keys(int conn_id) const;
  // A stored hash as texts; empty when the key is gone.
  Json hash(const std::string& key) const;

  redis_utils::RedisInterface persistent{dcf::testing::RedisPair::get().persistent_socket()};
  redis_utils::RedisInterface volatile_{dcf::testing::RedisPair::get().volatile_socket()};
};

// Collects the crash report requests published for one connector.
class ReportRequests {
 public:
  ReportRequests(const redis_utils::RedisInterface& ri, int conn_id);
  // The messages published since the last call, in order.
  std::vector<std::string> take();

 private:
  const redis_utils::RedisInterface& _ri;
  std::string _channel;
  redis_utils::PubSub _sub;
};

}  // namespace dcf::error_reporting::testing
