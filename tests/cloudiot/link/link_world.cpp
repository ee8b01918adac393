#include "tests/cloudiot/link/link_world.hpp"

#include <cstdlib>

#include <boost/asio/this_coro.hpp>

#include "tests/fixtures/emulation.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace dcf::cloudiot::testing {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The static properties the connection strings are read from, written over the loaded ones.
void write_static_iot() {
  const auto& ri = queues().volatile_ri;
  ri.set("static_cfg:IOT.iothub", toolbox::Json("localhost"));
  ri.set("static_cfg:IOT0.device_id", toolbox::Json(DEVICES[0]));
  ri.set("static_cfg:IOT0.sastoken", toolbox::Json(dcf::testing::TEST_KEY_A));
  ri.set("static_cfg:IOT1.device_id", toolbox::Json(DEVICES[1]));
  ri.set("static_cfg:IOT1.sastoken", toolbox::Json(dcf::testing::TEST_KEY_B));
}

CloudIoTHandler& make_handler() {
  queues();
  write_static_iot();
  LinkSettings settings;
  settings.drain_pause = 100ms;
  settings.retry_pause = 200ms;
  settings.connect_pause = 300ms;
  // Under a user-mode emulator both ends of the TLS handshake run emulated, many times slower.
  settings.deadlines.connect = dcf::testing::under_user_mode_emulator() ? 20s : 3s;
  settings.deadlines.operation = 3s;
  settings.method_queue_size = 2;
  CloudIoTHandler::set_settings(settings);
  return cloud_iot_handler();
}

}  // namespace

LinkWorld& LinkWorld::get() {
  static LinkWorld* world = [] {
    auto* made = new LinkWorld;
    // Kept for the whole program; its simulator and folders go when the program ends.
    dcf::testing::clean_up_at_exit([made] { delete made; });
    return made;
  }();
  return *world;
}

LinkWorld::LinkWorld()
    : hub({{DEVICES[0], dcf::testing::TEST_KEY_A}, {DEVICES[1], dcf::testing::TEST_KEY_B}}, ca),
      handler(make_handler()) {
  ::setenv("environment", "emulator", 1);
  ::setenv("DCF_SIM_HUB_DIR", hub.dir().c_str(), 1);
}

LinkTest::LinkTest() {
  hub.control({"clear"});
  for (const std::string& device : DEVICES) {
    hub.control({"fault", device, "clear"});
  }
  run([this]() -> asio::awaitable<void> {
    handler.open_link(co_await asio::this_coro::executor);
  }());
}

LinkTest::~LinkTest() {
  on_loop([this] {
    // What is still connected ends with the client; tests that check the ends disconnect first.
    handler.close_link();
  });
}

void LinkTest::on_loop(const std::function<void()>& call) {
  run([&call]() -> asio::awaitable<void> {
    call();
    co_return;
  }());
}

void LinkTest::connect_all() {
  run(handler.start_cloud());
  ASSERT_TRUE(handler.get_device_client(0).connected());
  ASSERT_TRUE(handler.get_device_client(1).connected());
}

std::string LinkTest::record_of(std::string_view class_name) {
  return R"({"class_name": ")" + std::string(class_name) + R"("})";
}

}  // namespace dcf::cloudiot::testing
