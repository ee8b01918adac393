#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "log/logger.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "webserver/framework/routing.hpp"
#include "webserver/webserver_provider.hpp"

namespace dcf::webserver::test {

// A provider for tests: fixed settings and route groups, and a record of the calls made.
class RecordingProvider : public WebserverProviderInterface {
 public:
  RecordingProvider(WebAppData data, std::vector<framework::Blueprint> blueprints,
                    std::shared_ptr<std::vector<std::string>> calls, int connectors = 2);

  std::vector<framework::Blueprint> get_blueprints() const override;
  WebAppData get_webapp_data() const override;
  std::string get_rfid_enable_section() const override;
  int get_num_connectors() const override;
  Json get_render_data() const override;

 private:
  WebAppData _data;
  std::vector<framework::Blueprint> _blueprints;
  std::shared_ptr<std::vector<std::string>> _calls;
  int _connectors;
};

// A temporary installation of the set-up pages: the shared UI resources folder with its
// "templates" and "static" folders (holding "app.js"), and the server's files beside it.
struct WebFolders {
  dcf::testing::TempDir dir{"webapp"};
  WebAppData data(std::int64_t port = 0) const;
};

// The groups of the tests: "setup_entrypoint" ("/") and "setup" ("/api/setup") with "/login"
// (GET shows a page; POST logs the form's user name in and answers the session's token as
// "csrf_token"), and the guarded "/echo" (JSON), "/file" (a static file sent from disk),
// "/upload" (multipart), "/page" (HTML).
std::vector<framework::Blueprint> test_blueprints(const std::filesystem::path& static_folder);

// A free TCP port of the loopback interface, for a server in another process that cannot
// report its own (another program may take it first: for benchmarks, not tests).
std::uint16_t free_port();

// Adds an outlet that appends the messages of `logger` to `path`, one per line, also from a
// forked child; removed on destruction.
class FileSink {
 public:
  FileSink(log::Logger& logger, const std::filesystem::path& path);
  ~FileSink();
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

 private:
  log::Logger& _logger;
  std::shared_ptr<log::Handler> _handler;
};

}  // namespace dcf::webserver::test
