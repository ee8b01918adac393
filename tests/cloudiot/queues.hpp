#pragma once

#include "cloudiot/backlog.hpp"
#include "cloudiot/handler.hpp"
#include "cloudiot/one_shot_handler.hpp"
#include "tests/external_pty/world.hpp"
#include "tests/fixtures/redis_pair.hpp"

namespace dcf::cloudiot::testing {

// The queues of the cloud link on the test's Redis pair, in the world of the external property
// interface (two connectors, the fault registry and the interface configured): configured once,
// before any queue instance is made.
// Whether a test of this process has asked for the cloud-link object, which builds the queues.
inline bool& queue_instances_made() {
  static bool made = false;
  return made;
}

// The cloud-link object in the queues' world.
inline CloudIoTHandler& cloud_iot_handler();

inline config::testing::World& queues() {
  static config::testing::World& world = []() -> config::testing::World& {
    config::testing::World& w = config::testing::World::get();
    Backlog::configure(dcf::testing::RedisPair::get().persistent_socket());
    OneShotHandler::configure(dcf::testing::RedisPair::get().volatile_socket());
    CloudIoTHandler::configure(dcf::testing::RedisPair::get().volatile_socket());
    task_monitor::TaskMonitor::configure(dcf::testing::RedisPair::get().volatile_socket());
    return w;
  }();
  return world;
}

inline CloudIoTHandler& cloud_iot_handler() {
  queues();
  queue_instances_made() = true;
  return CloudIoTHandler::instance();
}

}  // namespace dcf::cloudiot::testing
