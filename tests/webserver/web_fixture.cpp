#include "tests/webserver/web_fixture.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "log/handlers.hpp"
#include "webserver/framework/application.hpp"
#include "webserver/framework/login.hpp"
#include "webserver/models/user_model.hpp"

namespace dcf::webserver::test {

RecordingProvider::RecordingProvider(WebAppData data, std::vector<framework::Blueprint> blueprints,
                                     std::shared_ptr<std::vector<std::string>> calls,
                                     int connectors)
    : _data(std::move(data)),
      _blueprints(std::move(blueprints)),
      _calls(std::move(calls)),
      _connectors(connectors) {}

std::vector<framework::Blueprint> RecordingProvider::get_blueprints() const {
  _calls->push_back("get_blueprints");
  return _blueprints;
}

WebAppData RecordingProvider::get_webapp_data() const {
  _calls->push_back("get_webapp_data");
  return _data;
}

std::string RecordingProvider::get_rfid_enable_section() const {
  _calls->push_back("get_rfid_enable_section");
  return "RFID";
}

int RecordingProvider::get_num_connectors() const {
  _calls->push_back("get_num_connectors");
  return _connectors;
}

Json RecordingProvider::get_render_data() const {
  _calls->push_back("get_render_data");
  return Json::object();
}

WebAppData WebFolders::data(std::int64_t port) const {
  const std::filesystem::path ui = dir / "ui_resources";
  std::filesystem::create_directories(ui / "templates");
  std::filesystem::create_directories(ui / "static");
  std::ofstream(ui / "static" / "app.js") << "console.log('setup');\n";
  return WebAppData{.shared_ui_resources_path = ui.string(),
                    .shared_ui_resources_template_path = (ui / "templates").string(),
                    .shared_ui_resources_static_path = (ui / "static").string(),
                    .web_app_port = port,
                    .server_pidfile = (dir / "server.pid").string(),
                    .server_log_file = (dir / "server.log").string(),
                    .max_server_log_size = 10485760,
                    .secret_key = "S3CRET-KEY-for-tests",
                    .log_file = (dir / "app.log").string(),
                    .master_username = "master",
                    .master_password = "M4STER-PASS-for-tests"};
}

std::vector<framework::Blueprint> test_blueprints(const std::filesystem::path& static_folder) {
  using framework::Request;
  framework::Blueprint entry("setup_entrypoint");
  entry.route("/", {"GET"}, "main",
              [](Request&) { return framework::html_response("<p>main</p>"); });
  framework::Blueprint setup("setup", "/api/setup");
  setup.route("/login", {"GET", "POST"}, "login",
              [](Request& request) {
                if (request.method() == "GET") {
                  return framework::html_response("<form></form>");
                }
                framework::login_user(
                    request, models::UserModel(request.form_value("username").value_or("")));
                return framework::json_response({{"csrf_token", request.session()->csrf_token()}});
              },
              {.login_required = false, .csrf = framework::CsrfCheck::Form});
  setup.route("/echo", {"POST"}, "echo",
              [](Request& request) { return framework::json_response(request.get_json()); });
  const std::string file = (static_folder / "app.js").string();
  setup.route("/file", {"GET"}, "file", [file](Request&) { return framework::send_file(file); });
  setup.route("/upload", {"POST"}, "upload",
              [](Request& request) {
                return framework::json_response({{"files", request.files().size()}});
              },
              {.body = framework::BodyKind::Upload});
  setup.route("/page", {"POST"}, "page",
              [](Request&) { return framework::html_response("<p>done</p>"); });
  return {entry, setup};
}

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

namespace {

class AppendingSink : public log::Handler {
 public:
  explicit AppendingSink(const std::filesystem::path& path) : _path(path.string()) {}
  void handle(const log::LogRecord& record) noexcept override {
    if (std::FILE* f = std::fopen(_path.c_str(), "a")) {
      std::fprintf(f, "%.*s\n", static_cast<int>(record.message.size()), record.message.data());
      std::fclose(f);
    }
  }

 private:
  std::string _path;
};

}  // namespace

FileSink::FileSink(log::Logger& logger, const std::filesystem::path& path)
    : _logger(logger), _handler(std::make_shared<AppendingSink>(path)) {
  _logger.add_handler(_handler);
}

FileSink::~FileSink() {
  _logger.remove_handler(_handler.get());
}

}  // namespace dcf::webserver::test
