#include "tests/authorization/auth_fixture.hpp"

#include <hiredis/hiredis.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <tuple>
#include <vector>

#include "src/config/store_setup.hpp"
#include "src/utils/installation_settings.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "toolbox/n_conns.hpp"

namespace dcf::authorization::testing {
namespace {

using config::ObservedProperty;
using config::PtyType;
using dcf::testing::RedisPair;

// The example static file of the station with a second connector.
std::string two_connector_static_cfg() {
  static dcf::testing::TempDir dir("auth");
  std::string text = dcf::testing::read_file(DCF_SOURCE_DIR "/resources/config_static.cfg");
  const std::string one = "n_connectors = 1";
  text.replace(text.find(one), one.size(), "n_connectors = 2");
  return dir.write("config_static.cfg", text).string();
}

// Mirrors made after the service's, so that they follow each notice after the service's own.
using MirrorKey = std::tuple<std::string, std::string, config::ConnId>;
std::map<MirrorKey, ObservedProperty>& followers() {
  static std::map<MirrorKey, ObservedProperty> mirrors;
  return mirrors;
}

}  // namespace

config::ConfigHandler& station() {
  static config::ConfigHandler* handler = [] {
    ::setenv(utils::INSTALLATION_SETTINGS_ENV, DCF_SOURCE_DIR "/resources/installation.cfg", 1);
    const std::string path = two_connector_static_cfg();
    toolbox::NumConnectors::setup(path);
    const auto& pair = RedisPair::get();
    morlan::config::configure_store(path, {pair.volatile_socket(), pair.persistent_socket()});
    Authorization::configure(pair.volatile_socket(), pair.persistent_socket());
    config::ConfigHandler& ch = config::ConfigHandler::instance();
    // Notices published before the listener has subscribed would be lost.
    const redis_utils::RedisInterface persistent(pair.persistent_socket());
    const bool listening = dcf::testing::wait_until([&] {
      const Json reply = persistent.client().execute_command({"PUBSUB", "NUMSUB", "cfg_change"});
      return reply.is_array() && reply.size() == 2 && reply[1].is_number() && reply[1] > 0;
    });
    if (!listening) {
      throw std::runtime_error("the change listener never subscribed");
    }
    return &ch;
  }();
  return *handler;
}

const redis_utils::RedisInterface& volatile_ri() {
  static const redis_utils::RedisInterface ri(RedisPair::get().volatile_socket());
  return ri;
}

const redis_utils::RedisInterface& persistent_ri() {
  static const redis_utils::RedisInterface ri(RedisPair::get().persistent_socket());
  return ri;
}

Json raw(const std::string& key) {
  return volatile_ri().get(key, {.silent = true, .conversion = false});
}

void with_volatile_server_stopped(const std::function<void()>& body) {
  auto& server = RedisPair::get().volatile_server();
  server.stop();
  try {
    body();
  } catch (...) {
    server.start();
    throw;
  }
  server.start();
  drop_broken_connections(volatile_ri());
}

void drop_broken_connections(const redis_utils::RedisInterface& ri) {
  // Lend every pooled connection at once and probe each, so that the broken ones are dropped
  // before the next command borrows one.
  redis_utils::ConnectionPool& pool = ri.client().pool();
  std::vector<redis_utils::ConnectionPool::Lease> leases;
  for (int i = 0; i < 64; ++i) {
    leases.push_back(pool.acquire());
    ::freeReplyObject(::redisCommand(leases.back().get(), "PING"));
  }
}

void AuthTest::SetUp() {
  station();
  RedisPair::get().flush_all();
  Authorization::instance();
  set_switch("BASIC", "ocpp", 0);
  set_switch("BASIC", "payment_mode", 0);
  set_switch("RFID", "rfid_enable", 1);
  set_switch("BASIC", "locked", 0, 0);
  set_switch("BASIC", "locked", 0, 1);
  clock_scope = std::make_unique<platform::ScopedClock>(clock);
  log = std::make_unique<dcf::testing::LogCapture>("Authorization");
}

void AuthTest::TearDown() {
  log.reset();
  clock_scope.reset();
}

void AuthTest::set_switch(const std::string& section, const std::string& pty, const Json& value,
                          config::ConnId conn_id) {
  auto& mirrors = followers();
  auto it = mirrors.find({section, pty, conn_id});
  if (it == mirrors.end()) {
    it = mirrors
             .emplace(MirrorKey{section, pty, conn_id},
                      ObservedProperty(PtyType::CFG, section, pty, conn_id))
             .first;
  }
  station().set_config(section, pty, value, conn_id);
  const ObservedProperty& mirror = it->second;
  ASSERT_TRUE(dcf::testing::wait_until([&] { return mirror.value() == value; }))
      << section << " " << pty << " never showed " << value.dump();
}

void AuthTest::store_text(int conn_id, const std::string& text) {
  volatile_ri().set("auth:req-" + std::to_string(conn_id), Json(text), {.conversion = false});
}

}  // namespace dcf::authorization::testing
