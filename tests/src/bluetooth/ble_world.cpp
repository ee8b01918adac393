#include "tests/src/bluetooth/ble_world.hpp"

#include "config/handler.hpp"
#include "ocpp16/handlers/ocpp_config_handler.hpp"
#include "src/evse/charge/charge.hpp"
#include "src/evse/store_sockets.hpp"
#include "tests/fixtures/redis_pair.hpp"

namespace dcf::morlan::bluetooth::testing {
namespace {

dcf::config::testing::World& world_with_live_reads() {
  auto& world = dcf::config::testing::World::get();
  const auto& pair = dcf::testing::RedisPair::get();
  dcf::evse::configure_store_sockets(
      dcf::config::StoreSockets{pair.volatile_socket(), pair.persistent_socket()});
  dcf::ocpp16::OCPPConfigHandler::configure(pair.persistent_socket());
  return world;
}

}  // namespace

BleWorld& BleWorld::get() {
  static BleWorld* made = new BleWorld;
  return *made;
}

BleWorld::BleWorld() : world(world_with_live_reads()), dispatcher(*new BLEMethodHandler) {}

void BleWorld::reset() {
  world.reset();
  set_device_id(0, "DC0001");
  set_device_id(1, "DC0002");
}

void BleWorld::set_device_id(int conn_id, const std::string& text) {
  auto& wrapper =
      dcf::config::ConfigHandler::instance().get_config_wrapper(dcf::config::PtyType::STATIC);
  world.volatile_ri.set(wrapper._get_pty_fullname("IOT" + std::to_string(conn_id), "device_id"),
                        toolbox::Json(text), {.conversion = false});
}

std::string BleWorld::request(const std::string& name, const std::string& device_id,
                              const std::string& data) {
  try {
    return dcf::bluetooth::reply_text(dispatcher.handle_command_request(name, device_id, data));
  } catch (const std::exception& e) {
    return std::string("error: ") + e.what();
  }
}

std::string BleWorld::set(const std::string& pty, const std::string& device_id,
                          const std::string& data) {
  try {
    dispatcher.handle_command_set(pty, device_id, data);
    return "returned";
  } catch (const std::exception& e) {
    return std::string("error: ") + e.what();
  }
}

std::string BleWorld::live_record_key(int conn_id) {
  return dcf::evse::Charge::get_redis_key(conn_id);
}

EveryLogLine::EveryLogLine() {
  dcf::log::for_each_logger([&](const std::string&, dcf::log::Logger* logger) {
    if (logger != nullptr) {
      logger->add_handler(_sink);
      _fitted.push_back(logger);
    }
  });
}

EveryLogLine::~EveryLogLine() {
  for (auto* logger : _fitted) {
    logger->remove_handler(_sink.get());
  }
}

std::vector<std::string> EveryLogLine::lines() const {
  std::lock_guard lock(_sink->mutex);
  return _sink->lines;
}

void EveryLogLine::Sink::handle(const dcf::log::LogRecord& record) noexcept {
  std::lock_guard lock(mutex);
  lines.emplace_back(record.message);
}

}  // namespace dcf::morlan::bluetooth::testing
