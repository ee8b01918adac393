#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "log/handlers.hpp"
#include "log/log_handler.hpp"
#include "platform/fork_gate.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/signal_process.hpp"

namespace dcf::log {
namespace {

// Records what reaches one outlet.
class Recorder : public Handler {
 public:
  void handle(const LogRecord& r) noexcept override { lines.push_back(std::string(r.message)); }
  std::vector<std::string> lines;
};

// Sets the environment variable `environment` for one test.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(const char* value) {
    const char* old = std::getenv("environment");
    _old = old ? std::optional<std::string>(old) : std::nullopt;
    if (value) {
      ::setenv("environment", value, 1);
    } else {
      ::unsetenv("environment");
    }
  }
  ~ScopedEnvironment() {
    if (_old) {
      ::setenv("environment", _old->c_str(), 1);
    } else {
      ::unsetenv("environment");
    }
  }

 private:
  std::optional<std::string> _old;
};

// Stands in for the outlet of the "logs" channel.
class ChannelStub : public FormattingHandler {
 protected:
  void emit(const LogRecord&) override {}
};

// Fits loggers with the stub channel outlet while it lives.
struct ScopedChannelStub {
  ScopedChannelStub() {
    LogHandler::set_channel_outlet_factory([] { return std::make_shared<ChannelStub>(); });
  }
  ~ScopedChannelStub() { LogHandler::set_channel_outlet_factory(nullptr); }
};

// What kinds of outlet a logger carries, in order.
std::vector<std::string> outlet_kinds(const Logger& logger) {
  std::vector<std::string> kinds;
  for (const auto& h : logger.handlers()) {
    if (dynamic_cast<StreamHandler*>(h.get())) {
      kinds.push_back("console");
    } else if (dynamic_cast<QueueHandler*>(h.get())) {
      kinds.push_back("queue");
    } else if (dynamic_cast<ChannelStub*>(h.get())) {
      kinds.push_back("channel");
    } else {
      kinds.push_back("other");
    }
  }
  return kinds;
}

TEST(LoggerHierarchy, UnsetLevelFollowsNearestAncestorAndRecordsPropagate) {
  Logger& top = get_logger("hier");
  Logger& leaf = get_logger("hier.a.b");
  auto sink = std::make_shared<Recorder>();
  top.add_handler(sink);
  top.set_level(ERROR);
  EXPECT_EQ(leaf.parent(), &top);  // "hier.a" is only a placeholder

  leaf.warning("dropped by the ancestor's level");
  leaf.error("reaches the ancestor's outlet");
  // A logger made later in between takes its place as parent.
  Logger& mid = get_logger("hier.a");
  EXPECT_EQ(leaf.parent(), &mid);
  EXPECT_EQ(mid.parent(), &top);
  mid.set_level(DEBUG);
  leaf.debug("now passes mid's level");
  leaf.set_propagate(false);
  leaf.critical("stays with the leaf, which has no outlet");
  EXPECT_EQ(sink->lines,
            (std::vector<std::string>{"reaches the ancestor's outlet", "now passes mid's level"}));
  // Placeholders are walked as names without a logger; "hier-x" is not below "hier".
  get_logger("hier-x");
  std::vector<std::string> walked;
  for_each_logger([&](const std::string& name, Logger* l) {
    if (name.starts_with("hier")) {
      walked.push_back(name + (l ? "" : "?"));
    }
  });
  EXPECT_EQ(walked, (std::vector<std::string>{"hier", "hier-x", "hier.a", "hier.a.b"}));
  top.remove_handler(sink.get());
}

TEST(LogHandlerTest, LevelLookUpIsExactAndFirstEntryWins) {
  LogLevelConfig cfg{
      30, std::vector<LogLevelConfig::Entry>{{"Evse", 10}, {"Evse", 40}, {"Ocpp.Client", 50}}};
  EXPECT_EQ(cfg.level_for("Evse"), 10);
  EXPECT_EQ(cfg.level_for("Ev"), 30);
  EXPECT_EQ(cfg.level_for("evse"), 30);
  EXPECT_EQ(cfg.level_for("Ocpp.Client.Sub"), 30);
  EXPECT_EQ(cfg.level_for("Ocpp"), 30);
  EXPECT_EQ(cfg.to_text(),
            "{'default': 30, 'loggers': [{'name': 'Evse', 'level': 10}, {'name': 'Evse', "
            "'level': 40}, {'name': 'Ocpp.Client', 'level': 50}]}");
  EXPECT_EQ((LogLevelConfig{20, std::nullopt}).to_text(), "{'default': 20}");
  EXPECT_EQ((LogLevelConfig{20, std::vector<LogLevelConfig::Entry>{{"it's", 0}}}).to_text(),
            "{'default': 20, 'loggers': [{'name': \"it's\", 'level': 0}]}");
}

TEST(LogHandlerTest, OutletsPerEnvironmentAndOneSetPerLogger) {
  LogHandler::create_logging_queue();
  ScopedChannelStub channel;
  LogHandler& lh = LogHandler::instance();
  {
    ScopedEnvironment env(nullptr);
    Logger& l = lh.get_logger("EnvProdUnset");
    EXPECT_EQ(outlet_kinds(l), (std::vector<std::string>{"queue", "channel"}));
    EXPECT_FALSE(l.propagate());
    EXPECT_EQ(&lh.get_logger("EnvProdUnset"), &l);
    EXPECT_EQ(l.handlers().size(), 2u);
  }
  {
    ScopedEnvironment env("production");
    EXPECT_EQ(outlet_kinds(lh.get_logger("EnvProd")),
              (std::vector<std::string>{"queue", "channel"}));
  }
  for (const char* e : {"development", "emulator"}) {
    ScopedEnvironment env(e);
    EXPECT_EQ(outlet_kinds(lh.get_logger(std::string("Env_") + e)),
              (std::vector<std::string>{"console", "queue", "channel"}));
  }
  // A logger whose outlets were all removed gets a fresh set at its next request.
  Logger& stripped = lh.get_logger("EnvProdUnset");
  stripped.clear_handlers();
  EXPECT_EQ(outlet_kinds(lh.get_logger("EnvProdUnset")),
            (std::vector<std::string>{"queue", "channel"}));
}

TEST(LogHandlerTest, CustomLoggersAndLibraryLoggers) {
  LogHandler& lh = LogHandler::instance();
  Logger& library = get_logger("LibraryMade");
  auto own = std::make_shared<Recorder>();
  library.add_handler(own);
  EXPECT_FALSE(lh.is_custom_logger(library));
  // Taken into the factory: configured level, but its own outlets and propagation stay.
  EXPECT_EQ(&lh.get_logger("LibraryMade"), &library);
  EXPECT_TRUE(lh.is_custom_logger(library));
  EXPECT_EQ(library.level(), LogHandler::get_logger_level("LibraryMade"));
  EXPECT_EQ(library.handlers().size(), 1u);
  EXPECT_TRUE(library.propagate());
}

TEST(LogHandlerTest, SetLogLevelCfgRefitsEveryLoggerOnce) {
  ScopedEnvironment env("development");
  ScopedChannelStub channel;
  LogHandler& lh = LogHandler::instance();
  LogHandler::create_logging_queue();
  Logger& made = lh.get_logger("Cfg.Made");
  Logger& library = get_logger("Cfg.Library");
  auto foreign = std::make_shared<Recorder>();
  library.add_handler(foreign);
  get_logger("CfgOnly.Child");  // leaves the placeholder "CfgOnly"

  const LogLevelConfig before = LogHandler::log_level_cfg();
  testing::LogCapture cap("LogHandler", DEBUG);
  LogLevelConfig cfg{40, std::vector<LogLevelConfig::Entry>{{"Cfg.Library", 10}, {"Cfg.Made", 0}}};
  for (int round = 0; round < 2; ++round) {
    lh.set_log_level_cfg(cfg);
  }
  EXPECT_EQ(cap.messages().at(0),
            "set_log_level_cfg: {'default': 40, 'loggers': [{'name': 'Cfg.Library', 'level': "
            "10}, {'name': 'Cfg.Made', 'level': 0}]}");
  EXPECT_EQ(library.level(), DEBUG);
  EXPECT_FALSE(library.propagate());
  EXPECT_EQ(outlet_kinds(library), (std::vector<std::string>{"console", "queue", "channel"}));
  EXPECT_EQ(outlet_kinds(made), (std::vector<std::string>{"console", "queue", "channel"}));
  // Level 0: the logger filters by its ancestors (here the root, WARNING); its outlets pass all.
  EXPECT_EQ(made.level(), NOTSET);
  EXPECT_FALSE(made.is_enabled_for(INFO));
  EXPECT_TRUE(made.is_enabled_for(WARNING));
  for (const auto& h : made.handlers()) {
    EXPECT_EQ(static_cast<FormattingHandler*>(h.get())->level(), NOTSET);
  }
  // The placeholder was skipped; asking for it later makes an ordinary logger.
  Logger& later = lh.get_logger("CfgOnly");
  EXPECT_EQ(later.level(), 40);
  EXPECT_EQ(outlet_kinds(later), (std::vector<std::string>{"console", "queue", "channel"}));

  // The capture's own outlet was replaced too; put the configuration back for other tests.
  lh.set_log_level_cfg(before);
}

// Components of every layer take loggers straight from the registry, many of them long after the
// start: once the service is configured such a logger is fitted as it is made, in the process
// and in a child forked later, and its INFO lines reach the log queue.
TEST(LogHandlerTest, ALoggerMadeAfterTheConfigurationIsFittedAsItIsMade) {
  ScopedEnvironment env("development");
  ScopedChannelStub channel;
  LogQueue& queue = LogHandler::create_logging_queue();
  LogHandler& lh = LogHandler::instance();
  get_logger("Before.Made");
  lh.set_log_level_cfg(
      LogLevelConfig{INFO, std::vector<LogLevelConfig::Entry>{{"Late.Quiet", ERROR}}});
  std::vector<std::string> drained;
  queue.get_all(drained, std::chrono::nanoseconds(0));
  drained.clear();

  Logger& late = get_logger("Late.Registry");
  EXPECT_EQ(late.level(), INFO);
  EXPECT_FALSE(late.propagate());
  EXPECT_EQ(outlet_kinds(late), (std::vector<std::string>{"console", "queue", "channel"}));
  // Below a logger that existed before, and under a name with a level of its own.
  Logger& below = get_logger("Before.Made.Late");
  EXPECT_FALSE(below.propagate());
  EXPECT_EQ(outlet_kinds(below), (std::vector<std::string>{"console", "queue", "channel"}));
  EXPECT_EQ(get_logger("Late.Quiet").level(), ERROR);
  // The factory takes such a logger as it is: one set of outlets.
  EXPECT_EQ(&lh.get_logger("Late.Registry"), &late);
  EXPECT_EQ(late.handlers().size(), 3u);

  late.info("late info line");
  get_logger("Late.Quiet").warning("below its level");
  ASSERT_EQ(queue.get_all(drained, std::chrono::seconds(5)), 1u);
  EXPECT_NE(drained.at(0).find("[INFO][Late.Registry]"), std::string::npos) << drained.at(0);
  EXPECT_NE(drained.at(0).find("late info line"), std::string::npos) << drained.at(0);

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Logger& child = get_logger("Late.InChild");
    const bool fitted = child.level() == INFO && !child.propagate() && child.handlers().size() == 3;
    child.info("child info line");
    ::_exit(fitted ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  drained.clear();
  ASSERT_EQ(queue.get_all(drained, std::chrono::seconds(5)), 1u);
  EXPECT_NE(drained.at(0).find("[INFO][Late.InChild]"), std::string::npos) << drained.at(0);
}

TEST(LogHandlerTest, BadTemplateIsRefusedAndTheOldOneKept) {
  const std::string before = LogHandler::log_fmt();
  EXPECT_THROW(LogHandler::set_log_fmt("%(when)s %(message)s"), std::invalid_argument);
  EXPECT_EQ(LogHandler::log_fmt(), before);
}

}  // namespace
}  // namespace dcf::log

namespace dcf::log {
namespace {

// A child forked while another thread logs and asks for loggers can log and make loggers too.
TEST(ForkGuardTest, ChildrenForkedDuringLoggingDoNotInheritHeldLocks) {
  LogQueue& queue = LogHandler::create_logging_queue();
  LogHandler& lh = LogHandler::instance();
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    const dcf::platform::ForkParticipation taking_part;
    std::vector<std::string> drained;
    for (int i = 0; !stop; ++i) {
      { const dcf::platform::ForkQuiet parked_here_for_a_fork; }
      lh.get_logger("ForkBusy" + std::to_string(i % 50)).warning("busy line");
      drained.clear();
      queue.get_all(drained, std::chrono::nanoseconds(0));
    }
  });
  for (int round = 0; round < 30; ++round) {
    pid_t pid = dcf::platform::fork_parked();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      lh.get_logger("ForkChild" + std::to_string(round)).warning("child line");
      lh.get_logger("ForkBusy1").warning("child line");
      ::_exit(0);
    }
    int status = -1;
    bool ended = false;
    for (int i = 0; i < 1000 && !ended; ++i) {
      ended = ::waitpid(pid, &status, WNOHANG) == pid;
      if (!ended) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    if (!ended) {
      dcf::testing::signal_process(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(ended) << "child " << round << " hung";
  }
  stop = true;
  busy.join();
}

}  // namespace
}  // namespace dcf::log
