#include "tests/src/cloudiot/command_world.hpp"

#include <map>
#include <tuple>

#include "config/handler.hpp"
#include "config/observed_property.hpp"
#include "ocpp16/handlers/ocpp_config_handler.hpp"
#include "src/evse/charge/charge.hpp"
#include "src/evse/store_sockets.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/redis_pair.hpp"

namespace dcf::morlan::cloudiot::testing {
namespace {

config::testing::World& world_with_charging_reads() {
  auto& world = config::testing::World::get();
  const auto& pair = dcf::testing::RedisPair::get();
  dcf::evse::configure_store_sockets(
      config::StoreSockets{pair.volatile_socket(), pair.persistent_socket()});
  authorization::Authorization::configure(pair.volatile_socket(), pair.persistent_socket());
  authorization::Authorization::instance();
  ocpp16::OCPPConfigHandler::configure(pair.persistent_socket());
  return world;
}

// Mirrors made after the authorisation's own, so that they see each notice after it.
config::ObservedProperty& mirror(const std::string& pty) {
  static std::map<std::string, config::ObservedProperty> mirrors;
  auto it = mirrors.find(pty);
  if (it == mirrors.end()) {
    it = mirrors.emplace(pty, config::ObservedProperty(config::PtyType::CFG, "BASIC", pty)).first;
  }
  return it->second;
}

}  // namespace

Json answer(const Json& payload, int status) {
  return Json{{"payload", payload}, {"status", status}};
}

CommandTest::CommandTest() : world(world_with_charging_reads()) {}

void CommandTest::SetUp() {
  world.reset();
  set_switch("payment_mode", 0);
  set_switch("ocpp", 0);
}

Json CommandTest::stored_setting(const std::string& section, const std::string& pty,
                                 int conn_id) const {
  auto& wrapper = config::ConfigHandler::instance().get_config_wrapper(config::PtyType::CFG);
  return world.persistent_ri.get(wrapper._get_pty_fullname(section + std::to_string(conn_id), pty),
                                 {.silent = true, .conversion = false});
}

void CommandTest::set_switch(const std::string& pty, const Json& value) {
  const config::ObservedProperty& seen = mirror(pty);
  config::ConfigHandler::instance().set_config("BASIC", pty, value);
  ASSERT_TRUE(dcf::testing::wait_until([&] { return seen.value() == value; }))
      << pty << " never showed " << value.dump();
}

void CommandTest::live_record(int conn_id, const Json& fields) {
  world.volatile_ri.hset(dcf::evse::Charge::get_redis_key(conn_id), fields);
}

}  // namespace dcf::morlan::cloudiot::testing
