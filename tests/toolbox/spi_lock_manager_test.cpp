#include "toolbox/spi_lock_manager.hpp"

#include <gtest/gtest.h>

#include <csignal>

#include "tests/fixtures/child_process.hpp"
#include "tests/fixtures/signal_process.hpp"
#include "toolbox/errors.hpp"

using dcf::testing::start_child;
using dcf::testing::wait_child;
using dcf::toolbox::IpcMutex;
using dcf::toolbox::SharedArena;
using dcf::toolbox::SpiLockManager;
using namespace std::chrono_literals;

namespace {

void expect_no_lock(int bus_id) {
  try {
    SpiLockManager::get_lock(bus_id);
    ADD_FAILURE() << "a lock for bus " << bus_id;
  } catch (const dcf::RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()), "No lock for bus_id " + std::to_string(bus_id));
  }
}

}  // namespace

TEST(SpiLockManager, OneLockPerBusUntilTheNextInitialize) {
  SpiLockManager::initialize(0);
  expect_no_lock(0);

  SpiLockManager::initialize(2);
  IpcMutex& bus0 = SpiLockManager::get_lock(0);
  IpcMutex& bus1 = SpiLockManager::get_lock(1);
  EXPECT_NE(&bus0, &bus1);
  EXPECT_EQ(&bus0, &SpiLockManager::get_lock(0));
  EXPECT_EQ(&bus1, &SpiLockManager::get_lock(1));
  expect_no_lock(2);
  expect_no_lock(-1);

  // A new initialize makes new locks; a holder of an old one no longer excludes them.
  bus0.lock();
  SpiLockManager::initialize();
  IpcMutex& fresh = SpiLockManager::get_lock(0);
  EXPECT_NE(&fresh, &bus0);
  EXPECT_TRUE(fresh.try_lock());
  fresh.unlock();
  bus0.unlock();
}

// A bus lock made before the fork holds off the other process on that bus only, and comes
// back when its holder is killed while holding it.
TEST(SpiLockManager, ABusLockBlocksAcrossAForkAndSurvivesAKilledHolder) {
  SpiLockManager::initialize(2);
  IpcMutex& bus0 = SpiLockManager::get_lock(0);
  IpcMutex& bus1 = SpiLockManager::get_lock(1);
  auto& holding = SharedArena::instance().event("test.spi.holding");
  holding.clear();

  const pid_t holder = start_child([&] {
    SpiLockManager::get_lock(0).lock();
    holding.set();
    ::pause();
    return 0;
  });
  ASSERT_TRUE(holding.wait(30s));
  EXPECT_FALSE(bus0.try_lock_for(20ms));
  EXPECT_TRUE(bus1.try_lock());
  bus1.unlock();

  dcf::testing::signal_process(holder, SIGKILL);
  EXPECT_EQ(wait_child(holder), 128 + SIGKILL);
  EXPECT_TRUE(bus0.try_lock_for(30s));
  bus0.unlock();
}
