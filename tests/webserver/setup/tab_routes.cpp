#include "tests/webserver/setup/tab_routes.hpp"
#include "tests/fixtures/emulation.hpp"

#include <signal.h>

#include "system/reboot.hpp"
#include "tests/api/api_fixture.hpp"
#include "tests/fixtures/child_process.hpp"
#include "tests/fixtures/redis_pair.hpp"

namespace dcf::morlan::webserver::testing {

using toolbox::Json;

void TabRoutes::SetUp() {
  // The web side schedules reboots in this process, the supervisor's side in its child.
  static const bool configured = [] {
    system::Reboot::configure(dcf::testing::RedisPair::get().volatile_socket(), "03:00:00", 0);
    return true;
  }();
  (void)configured;
  SetupServer::SetUp();
  if (!ready()) {
    return;
  }
  // Built before the supervisor's side is forked, as the station does; its daily request goes.
  (void)system::Reboot::instance();
  clear_reboot_requests();
  serve(*caller);
  browser = logged_in();
  token = page_token(browser);
  ASSERT_FALSE(token.empty());
  sent_commands(0.05);
}

void TabRoutes::restart_supervisor(
    const std::function<void()>& prepare,
    const std::function<void(dcf::api::ChargeboxApi&)>& register_first) {
  // The new listener is known to be there once it alone counts on the request channel.
  const std::string channel = dcf::api::ApiConfig{}.req_channel;
  requests.reset();
  supervisor.kill_and_wait();
  ASSERT_TRUE(dcf::api::testing::ApiOnPair::wait_for_subscribers(channel, 0));
  supervisor = dcf::api::testing::start_supervisor_side(prepare, register_first);
  ASSERT_TRUE(supervisor.running());
  requests = std::make_unique<redis_utils::PubSub>(volatile_ri.pubsub({}));
  volatile_ri.subscribe_to_channel(channel, *requests);
}

dcf::testing::HttpReply TabRoutes::post(const std::string& target, const std::string& json) {
  return browser.post_json(target, json, token);
}

Json TabRoutes::reboot_requests() {
  Json requests = Json::object();
  for (const auto& [kind, record] :
       volatile_ri.hgetall("reboot:next_reboot", {.conversion = false})) {
    requests[kind.get<std::string>()] = toolbox::parse_json(record.get<std::string>());
  }
  return requests;
}

void TabRoutes::clear_reboot_requests() {
  dcf::testing::RedisPair::get().volatile_server().command({"DEL", "reboot:next_reboot"});
}

std::vector<Json> TabRoutes::sent_kwargs(const char* command_class) {
  std::vector<Json> sent;
  for (const Json& request : sent_commands(0.05)) {
    EXPECT_EQ(request.at("class"), command_class);
    sent.push_back(request.at("kwargs"));
  }
  return sent;
}

}  // namespace dcf::morlan::webserver::testing
