#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

#include "config/handler.hpp"
#include "platform/fork_gate.hpp"
#include "tests/config/store_fixture.hpp"

namespace dcf::config {
namespace {

using testing::store;

std::set<std::string> names_of(const ConfigHandler::LockMap& locks) {
  std::set<std::string> names;
  for (const auto& [name, lock] : locks) {
    names.insert(name);
  }
  return names;
}

// Runs `check` in a forked child and gives its exit status (0: every check held).
int in_child(const std::function<bool()>& check) {
  const pid_t pid = dcf::platform::fork_parked();
  if (pid == 0) {
    _exit(check() ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(StoreSetup, BeforeConfigureThereIsNothingButTheInitialState) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, never configured
  EXPECT_EXIT(
      {
        bool ok = ConfigHandler::get_pty_schema("ocpp") == nullptr;
        for (int attempt = 0; attempt < 2; ++attempt) {
          try {
            ConfigHandler::instance();
            ok = false;
          } catch (const dcf::KeyError& e) {
            ok = ok && std::string(e.what()) == "'PtyType.CFG'";
          }
        }
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(StoreSetup, OneLockPerPropertyAndConnector) {
  store();
  EXPECT_EQ(store().n_conns(), 2);
  EXPECT_EQ(names_of(ConfigHandler::pty_locks(PtyType::CFG)),
            (std::set<std::string>{"BASIC:language", "BASIC:0:power", "BASIC:1:power",
                                   "BASIC:0:max_power", "BASIC:1:max_power", "BASIC:timezone",
                                   "INSTALLATION:inst_type", "NETWORK:user_pass"}));
  EXPECT_EQ(names_of(ConfigHandler::pty_locks(PtyType::DYNAMIC)),
            (std::set<std::string>{"OCPP:0:max_power", "OCPP:1:max_power", "NETWORK:apn"}));
  EXPECT_THROW(ConfigHandler::pty_locks(PtyType::STATIC), dcf::KeyError);

  // A common property has one lock whatever the connector id; the user setting and the
  // run-time value of the same name have locks of their own.
  EXPECT_EQ(&ConfigHandler::get_lock(PtyType::CFG, "BASIC", "language", 5),
            &ConfigHandler::get_lock(PtyType::CFG, "BASIC", "language", std::nullopt));
  EXPECT_NE(&ConfigHandler::get_lock(PtyType::CFG, "BASIC", "max_power", 0),
            &ConfigHandler::get_lock(PtyType::DYNAMIC, "OCPP", "max_power", 0));
  try {
    ConfigHandler::get_lock(PtyType::STATIC, "INTERNAL", "n_connectors", std::nullopt);
    FAIL();
  } catch (const dcf::KeyError& e) {
    EXPECT_STREQ(e.what(), "'PtyType.STATIC'");
  }
}

TEST(StoreSetup, LocksAreSharedWithForkedProcessesWhichBuildTheirOwnInstance) {
  ConfigHandler* parent = &store();
  EXPECT_EQ(parent, &ConfigHandler::instance());
  auto& lock = ConfigHandler::get_lock(PtyType::CFG, "BASIC", "power", 1);
  lock.lock();
  EXPECT_EQ(in_child([&] {
              auto& mine = ConfigHandler::instance();
              return &mine != parent && &mine == &ConfigHandler::instance() &&
                     mine.n_conns() == 2 &&
                     !ConfigHandler::get_lock(PtyType::CFG, "BASIC", "power", 1).try_lock() &&
                     ConfigHandler::get_lock(PtyType::CFG, "BASIC", "power", 0).try_lock();
            }),
            0);
  lock.unlock();
  EXPECT_EQ(in_child([] {
              auto& lock = ConfigHandler::get_lock(PtyType::CFG, "BASIC", "power", 1);
              if (!lock.try_lock()) {
                return false;
              }
              lock.unlock();
              return true;
            }),
            0);
}

// Bare-name writes wait for the property lock like the locked writers, so that the stored value
// and the last notice agree.
TEST(StoreSetup, BareNameWritesHoldThePropertyLock) {
  store();
  testing::NoticeReader notices(testing::persistent());
  auto& lock = ConfigHandler::get_lock(PtyType::CFG, "BASIC", "power", 1);
  lock.lock();
  const pid_t pid = dcf::platform::fork_parked();
  if (pid == 0) {
    ConfigHandler::instance().set_config_agnostic("power", 12345, 1);
    _exit(0);
  }
  EXPECT_EQ(notices.next(0.5), "");  // still waiting for the lock
  lock.unlock();
  EXPECT_EQ(notices.next(),
            R"({"section": "BASIC", "pty": "power", "value": 12345, "conn_id": 1})");
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(StoreSetup, SchemaFinderIsPassedThrough) {
  store();
  EXPECT_THROW(
      ConfigHandler::configure("x", Json::object(), Json::object(), Json::object(), nullptr),
      dcf::RuntimeError);
  EXPECT_EQ(ConfigHandler::get_pty_schema("ocpp"), &testing::ocpp_schema());
  EXPECT_EQ(ConfigHandler::get_pty_schema("Ocpp"), nullptr);
  EXPECT_THROW(store().get_config_wrapper(static_cast<PtyType>(7)), dcf::KeyError);
}

}  // namespace
}  // namespace dcf::config
