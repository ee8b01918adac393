#include "tests/config/store_fixture.hpp"

#include <gtest/gtest.h>

#include "config/cfg.hpp"
#include "config/schema/validators.hpp"
#include "tests/fixtures/redis_pair.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "toolbox/n_conns.hpp"

namespace dcf::config::testing {

namespace {

Json table(const char* text) {
  return Json::parse(text);
}

const Json CFG_TABLE = table(R"({
  "BASIC": {
    "language": {"default": "es", "common": true, "reported": true},
    "power": {"default": 20000, "common": false, "reported": true},
    "max_power": {"default": 20000, "common": false},
    "timezone": {"default": null, "common": true}
  },
  "INSTALLATION": {"inst_type": {"default": 0, "common": true, "reported": true}},
  "NETWORK": {"user_pass": {"default": "letmein9", "common": true}}
})");

const Json DYNAMIC_TABLE = table(R"({
  "OCPP": {"max_power": {"default": 0, "common": false, "reported": true}},
  "NETWORK": {"apn": {"default": "", "common": true}}
})");

const Json STATIC_TABLE = table(R"({
  "INTERNAL": {
    "n_connectors": {"default": 1, "common": true},
    "inst_type": {"default": 0, "common": true},
    "serial": {"default": null, "common": true},
    "flag": {"default": false, "common": true}
  },
  "IOT": {"sastoken": {"default": "", "common": false}}
})");

}  // namespace

const schema::Schema& ocpp_schema() {
  static const schema::Schema s({schema::integer("ocpp").required()});
  return s;
}

const schema::Schema* find_schema(std::string_view pty) {
  namespace s = schema;
  static const s::Schema power({s::integer("power").required().validate(s::range(0, 22000))});
  static const s::Schema max_power(
      {s::floating("max_power").required().validate(s::range(0, 50000))});
  static const s::Schema inst_type(
      {s::integer("inst_type").required().validate(s::one_of({0, 1, 2}))});
  static const s::Schema timezone({s::string("timezone").allow_none()});
  if (pty == "ocpp") {
    return &ocpp_schema();
  }
  if (pty == "power") {
    return &power;
  }
  if (pty == "max_power") {
    return &max_power;
  }
  if (pty == "inst_type") {
    return &inst_type;
  }
  return pty == "timezone" ? &timezone : nullptr;
}

ConfigHandler& store() {
  static ConfigHandler* handler = [] {
    static dcf::testing::TempDir dir("dcf-config");
    const auto path = dir.write("static.cfg", "[INTERNAL]\nn_connectors = 2\n");
    toolbox::NumConnectors::setup(path.string());
    auto& pair = dcf::testing::RedisPair::get();
    ConfigHandler::configure(path.string(), CFG_TABLE, STATIC_TABLE, DYNAMIC_TABLE, &find_schema,
                             {pair.volatile_socket(), pair.persistent_socket()});
    return &ConfigHandler::instance();
  }();
  return *handler;
}

const redis_utils::RedisInterface& persistent() {
  static const redis_utils::RedisInterface ri(dcf::testing::RedisPair::get().persistent_socket());
  return ri;
}

const redis_utils::RedisInterface& volatile_server() {
  static const redis_utils::RedisInterface ri(dcf::testing::RedisPair::get().volatile_socket());
  return ri;
}

Json raw(const redis_utils::RedisInterface& ri, const std::string& key) {
  return ri.get(key, {.silent = true, .conversion = false});
}

NoticeReader::NoticeReader(const redis_utils::RedisInterface& ri) : _pubsub(ri.pubsub()) {
  _pubsub.subscribe(CFG_CHANGE_CHANNEL);
  auto confirmation = _pubsub.get_message(5.0);
  EXPECT_TRUE(confirmation && confirmation->type == "subscribe");
}

std::string NoticeReader::next(double timeout_s) {
  auto message = _pubsub.get_message(timeout_s);
  return message ? message->data : std::string();
}

}  // namespace dcf::config::testing
