#pragma once

#include <gtest/gtest.h>

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ocpp16/charge_point.hpp"
#include "ocpp16/handlers/ocpp_config_handler.hpp"
#include "redis_utils/redis_interface.hpp"
#include "system/reboot.hpp"
#include "tests/fixtures/recording_adapters.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "toolbox/json.hpp"
#include "toolbox/singleton.hpp"

namespace dcf::ocpp16::testing {

// The writes that key-change callbacks saw, as (key, typed value), in order.
class CallbackLog {
 public:
  KeyChangeCallback callback(std::string name) {
    return {std::move(name), [this](std::string_view key, const toolbox::Json& value) {
              std::lock_guard lock(_mutex);
              _seen.emplace_back(std::string(key), value);
            }};
  }
  std::vector<std::pair<std::string, toolbox::Json>> seen() const {
    std::lock_guard lock(_mutex);
    return _seen;
  }
  void clear() {
    std::lock_guard lock(_mutex);
    _seen.clear();
  }

 private:
  mutable std::mutex _mutex;
  std::vector<std::pair<std::string, toolbox::Json>> _seen;
};

// A fresh key store on the persistent server of the Redis pair (emptied first), not yet
// configured, and the reboot service on the volatile one.
class ConfigStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dcf::testing::RedisPair::get().flush_all();
    OCPPConfigHandler::configure(dcf::testing::RedisPair::get().persistent_socket());
    system::Reboot::configure(dcf::testing::RedisPair::get().volatile_socket(), "03:00:00", 0);
    toolbox::Singleton<OCPPConfigHandler>::reset_instances();
  }

  OCPPConfigHandler& store() { return OCPPConfigHandler::instance(); }
  // The store as the charge point leaves it at a start.
  OCPPConfigHandler& started() {
    store().configure(_ma);
    return store();
  }

  // The station's charge point, two connectors, on the pair's persistent server.
  std::unique_ptr<ChargePoint> make_charge_point(boost::asio::any_io_executor loop,
                                                 dcf::testing::RecordingChargerAdapter& ca) {
    return std::make_unique<ChargePoint>(std::move(loop),
                                         dcf::testing::RedisPair::get().persistent_socket(), ca,
                                         _ma, ChargerData{"DC-60", "SN-1", "Faxon", "2.4.1", 2});
  }

  std::optional<std::string> stored(std::string_view key) const {
    const toolbox::Json text = _ri.hget(OCPPConfigHandler::OCPP_KEYS, key, {.conversion = false});
    return text.is_null() ? std::nullopt : std::optional<std::string>(text.get<std::string>());
  }
  void put(std::string_view key, std::string_view text) const {
    _ri.hset(OCPPConfigHandler::OCPP_KEYS, key, toolbox::Json(std::string(text)),
             {.conversion = false});
  }
  // The reason of the pending reboot request, or none.
  std::optional<std::string> reboot_reason() const {
    const toolbox::Json record =
        _volatile.hget(system::Reboot::_next_reboot_key, "no_skip_check", {.conversion = false});
    if (record.is_null()) {
      return std::nullopt;
    }
    return toolbox::parse_json(record.get<std::string>())["reason"].get<std::string>();
  }

  redis_utils::RedisInterface _ri{dcf::testing::RedisPair::get().persistent_socket()};
  redis_utils::RedisInterface _volatile{dcf::testing::RedisPair::get().volatile_socket()};
  dcf::testing::RecordingMeasurer _ma;
};

}  // namespace dcf::ocpp16::testing
