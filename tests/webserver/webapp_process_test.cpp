#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "log/child_process.hpp"
#include "log/log_handler.hpp"
#include "tests/fixtures/child_process.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/http_client.hpp"
#include "tests/fixtures/signal_process.hpp"
#include "tests/webserver/web_fixture.hpp"
#include "toolbox/text.hpp"
#include "webserver/webapp.hpp"

namespace dcf::webserver {
namespace {

std::vector<std::string> lines_of(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// A process that only waits to be ended; ended with the object, also when a test fails.
class Sleeper {
 public:
  Sleeper()
      : pid(dcf::testing::start_child([] {
          ::pause();
          return 0;
        })) {}
  ~Sleeper() {
    dcf::testing::signal_process(pid, SIGKILL);
    dcf::testing::wait_child(pid);
  }
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;
  const pid_t pid;
};

bool running(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == 0;
}

TEST(WebAppProcess, StopSignalsEndTheServerWhateverThePidFileHolds) {
  const Sleeper sleeper;
  const pid_t other = sleeper.pid;
  struct Case {
    const char* name;
    int sig;
    bool before_serving;
    // What the pid file holds when the signal comes (nullopt: no file), for the server `web`.
    std::function<std::optional<std::string>(pid_t web)> pidfile;
    // The lines after the handler's first, with PATH for the pid file's path.
    std::function<std::vector<std::string>(pid_t web)> then;
  };
  const std::vector<Case> cases = {
      {"no pid file", SIGTERM, false, [](pid_t) { return std::nullopt; },
       [](pid_t) {
         return std::vector<std::string>{"PID file 'PATH' not found or inaccessible."};
       }},
      {"not a number", SIGTERM, false, [](pid_t) { return "abc"; },
       [](pid_t) {
         return std::vector<std::string>{"Error: PID file 'PATH' does not contain a valid PID."};
       }},
      {"its own", SIGTERM, false, [](pid_t) { return std::nullopt; }, nullptr},
      {"zero", SIGTERM, false, [](pid_t) { return "0"; },
       [](pid_t) { return std::vector<std::string>{}; }},
      {"another live process", SIGTERM, false,
       [other](pid_t) { return " " + std::to_string(other) + "\n"; },
       [other](pid_t) {
         return std::vector<std::string>{"PID file 'PATH' names process " + std::to_string(other) +
                                         ", not this web server: no signal is sent."};
       }},
      {"SIGINT before serving", SIGINT, true, nullptr, nullptr},
      {"SIGTERM before serving", SIGTERM, true, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::WebFolders folders;
    const WebAppData data = folders.data(0);  // the child binds any free port
    auto calls = std::make_shared<std::vector<std::string>>();
    WebApp web(std::make_unique<test::RecordingProvider>(
        data, test::test_blueprints(data.shared_ui_resources_static_path), calls));
    const std::filesystem::path log_path = folders.dir / "webapp-lines.log";
    const test::FileSink sink(log::LogHandler::instance().get_logger("WebApp"), log_path);
    web.start();
    if (!c.before_serving) {
      ASSERT_TRUE(dcf::testing::wait_until([&] {
        return toolbox::strip(dcf::testing::read_file(data.server_pidfile)) ==
               std::to_string(web.pid());
      }));
      if (c.pidfile) {
        const std::optional<std::string> content = c.pidfile(web.pid());
        if (content) {
          std::ofstream(data.server_pidfile) << *content;
        } else if (c.then) {
          std::filesystem::remove(data.server_pidfile);
        }
      }
    }
    web.send_signal(c.sig);
    ASSERT_TRUE(web.join(std::chrono::seconds(30)));
    EXPECT_EQ(web.exit_code(), 0);
    const std::vector<std::string> lines = lines_of(log_path);
    const std::string first = std::string("Received ") + (c.sig == SIGINT ? "SIGINT" : "SIGTERM") +
                              ". Stopping process gracefully ...";
    const auto at = std::find(lines.begin(), lines.end(), first);
    ASSERT_NE(at, lines.end());
    std::vector<std::string> expected;
    if (c.then) {
      for (std::string line : c.then(web.pid())) {
        const std::size_t p = line.find("PATH");
        if (p != std::string::npos) {
          line.replace(p, 4, data.server_pidfile);
        }
        expected.push_back(line);
      }
    } else {
      expected = {"Stopping the web server process (" + std::to_string(web.pid()) +
                  ") from within"};
      EXPECT_FALSE(std::filesystem::exists(data.server_pidfile));  // removed at the end
    }
    EXPECT_EQ(std::vector<std::string>(at + 1, lines.end()), expected);
  }
  EXPECT_TRUE(running(other));  // never signalled
}

TEST(WebAppProcess, ServerLogRotatesWithTwoOldFiles) {
  test::WebFolders folders;
  WebAppData data = folders.data(0);
  data.max_server_log_size = 400;
  auto calls = std::make_shared<std::vector<std::string>>();
  WebApp web(std::make_unique<test::RecordingProvider>(
      data, test::test_blueprints(data.shared_ui_resources_static_path), calls));
  web.server_app().start();
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(dcf::testing::http_exchange(web.server_app().port(), "GET", "/static/app.js").status,
              200);
  }
  web.server_app().stop();
  ASSERT_TRUE(web.server_app().finish());
  const std::string log = data.server_log_file;
  for (const std::string& name : {log, log + ".1", log + ".2"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(std::filesystem::exists(name));
    EXPECT_LE(std::filesystem::file_size(name), 400u);
    const std::vector<std::string> lines = lines_of(name);
    ASSERT_FALSE(lines.empty());
    for (const std::string& line : lines) {
      const bool access = line.find("\"GET /static/app.js HTTP/1.1\" 200 ") != std::string::npos;
      const bool notice = line.rfind("Listening at", 0) == 0 || line == "Shutting down";
      EXPECT_TRUE(access || notice) << line;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(log + ".3"));
}

}  // namespace
}  // namespace dcf::webserver
