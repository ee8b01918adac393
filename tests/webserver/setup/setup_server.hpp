#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/chargebox.hpp"
#include "redis_utils/pubsub.hpp"
#include "redis_utils/redis_interface.hpp"
#include "tests/fixtures/child_process.hpp"
#include "tests/fixtures/http_client.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/webserver/web_fixture.hpp"
#include "toolbox/json.hpp"
#include "webserver/webapp.hpp"

namespace dcf::morlan::webserver::testing {

// The answer to a refused body: the refused members, each with its message, in the order given
// (a nested record's member named "<member>.<its member>"), and the text that lists them.
toolbox::Json refused(const std::vector<std::pair<std::string, std::string>>& fields);

// The charger's set-up application over real HTTP: this process serves it and calls the command
// API; the supervisor's side (listener, station commands and services) runs in a forked child on
// the Redis pair with a fresh store (slider bounds 1000 and 30000), and a subscriber counts the
// commands sent.
class SetupServer : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Whether SetUp went through (neither failed nor skipped the test): a fixture's own SetUp goes
  // on after it only then.
  bool ready() const { return !HasFatalFailure() && !IsSkipped(); }

  // Serves the charger's two groups (one connector), with the test's settings (and
  // `factory_password`) and `api` for the commands; `api` must outlive the server.
  void serve(const dcf::api::ChargeboxApi& api);
  // Stops the server (before a new one is served).
  void stop_serving();
  // A browser logged in with the master user, or with the given pair.
  dcf::testing::Browser logged_in();
  dcf::testing::Browser logged_in_as(const std::string& username, const std::string& password);
  // The session's token for the "X-CSRF-Token" header, as the set-up page carries it.
  static std::string page_token(dcf::testing::Browser& browser);
  // The commands sent on the request channel within a short wait.
  int sent_requests();
  // The requests' records sent, as JSON, read until none came for `patience` seconds. A command
  // that a route sent is on the channel before the route answers.
  std::vector<toolbox::Json> sent_commands(double patience = 0.3);

  static toolbox::Json body(const dcf::testing::HttpReply& reply);

  const redis_utils::RedisInterface volatile_ri{dcf::testing::RedisPair::get().volatile_socket()};
  dcf::testing::Child supervisor;
  std::unique_ptr<dcf::api::ChargeboxApi> caller;
  std::unique_ptr<redis_utils::PubSub> requests;
  dcf::webserver::test::WebFolders folders;
  std::unique_ptr<dcf::webserver::WebApp> web;
  std::uint16_t port = 0;
  // The installation's default password as the served application knows it (none unless set).
  std::string factory_password;
};

}  // namespace dcf::morlan::webserver::testing
