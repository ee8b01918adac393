#include "tests/webserver/framework/test_site.hpp"

#include <fstream>
#include <stdexcept>

#include "webserver/framework/csrf.hpp"

namespace dcf::webserver::framework::test {
namespace {

using dcf::testing::Browser;

class TestUser : public UserMixin {
 public:
  explicit TestUser(std::string id) : _id(std::move(id)) {}
  std::string get_id() const override { return _id; }

 private:
  std::string _id;
};

void write(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

Response login_page(Request& request, const std::string& error) {
  Session& session = request.ensure_session();
  return render_template(
      request, "login.html",
      {{"form_token", make_form_token(request.app().secret_key(), session)}, {"error", error}});
}

Response login(Request& request) {
  if (request.method() == "GET") {
    return login_page(request, "");
  }
  const CsrfFailure failure = check_form_token(request.app().secret_key(), request.session(),
                                               request.form_value("csrf_token"));
  if (failure != CsrfFailure::None) {
    return login_page(request, std::string(csrf_message(failure)));
  }
  if (request.form_value("password").value_or("") != "pw") {
    return login_page(request, "Invalid");
  }
  login_user(request, TestUser(request.form_value("username").value_or("")));
  const std::string next = request.arg("next").value_or("");
  return redirect(next.empty() ? request.app().url_for("setup_entrypoint.main") : next);
}

}  // namespace

TestSite::TestSite(Extra extra, ServerOptions options) {
  write(_dir / "templates/login.html",
        "<html><body>{{#flashes}}<p class=\"flash {{category}}\">{{message}}</p>{{/flashes}}\n"
        "<form method=\"post\"><input type=\"hidden\" name=\"csrf_token\" "
        "value=\"{{form_token}}\">{{#error}}<p class=\"error\">{{error}}</p>{{/error}}</form>"
        "</body></html>\n");
  write(_dir / "templates/main.html",
        "<html><head><meta name=\"csrf-token\" content=\"{{csrf_token}}\"></head><body>"
        "{{#flashes}}<p class=\"flash {{category}}\">{{message}}</p>{{/flashes}}"
        "<p>{{greeting}}</p>{{> partials/part.html}}</body></html>\n");
  write(_dir / "templates/partials/part.html", "<div>{{{markup}}}</div>");
  write(_dir / "static/app.js", "console.log('app');\n");
  write(_dir / "static/css/site.css", "body { color: black; }\n");
  write(_dir / "secret.txt", "TOP-SECRET\n");
  std::filesystem::create_symlink("../secret.txt", _dir / "static/escape.txt");

  _app = std::make_unique<Application>(_dir / "templates", _dir / "static");
  Application& app = *_app;
  app.set_secret_key("test secret key");
  app.set_upload_folder(_dir.path());
  _login.login_view = "setup.login";
  _login.login_message_category = "warning";
  _login.user_loader([](const std::string& id) { return std::make_unique<TestUser>(id); });
  _login.init_app(app);

  const auto runs = _view_runs;
  Blueprint entry("setup_entrypoint");
  entry.route("/", {"GET"}, "main", [](Request& request) {
    return render_template(request, "main.html",
                           {{"greeting", "Hello <you>"}, {"markup", "<b>bold</b>"}});
  });
  app.register_blueprint(entry);

  Blueprint setup("setup", "/api/setup");
  setup.route("/login", {"GET", "POST"}, "login", login,
              {.login_required = false, .csrf = CsrfCheck::Form});
  setup.route("/logout", {"GET"}, "logout",
              [](Request& request) {
                logout_user(request);
                return redirect(request.app().url_for("setup.login"));
              },
              {.login_required = false});
  setup.route("/echo", {"POST"}, "echo", [runs](Request& request) {
    ++*runs;
    return json_response({{"echo", request.get_json()}});
  });
  setup.route("/upload", {"POST"}, "upload",
              [runs](Request& request) {
                ++*runs;
                Json files = Json::array();
                for (const UploadedFile& f : request.files()) {
                  std::error_code ec;
                  files.push_back({{"name", f.name},
                                   {"filename", f.filename},
                                   {"size", f.size},
                                   {"on_disk", std::filesystem::file_size(f.path, ec)},
                                   {"path", f.path.string()}});
                }
                Json fields = Json::object();
                for (const auto& [name, value] : request.form()) {
                  fields[name] = value;
                }
                return json_response({{"files", files}, {"fields", fields}});
              },
              {.body = BodyKind::Upload});
  const std::filesystem::path root = _dir.path();
  setup.route("/download", {"GET"}, "download", [root](Request& request) {
    const std::filesystem::path path = root / "report-in-flight.csv";
    write(path, "a,b\n1,2\n");
    request.after_this_request([path, root] {
      std::filesystem::remove(path);
      write(root / "cleanup-ran", "yes");
    });
    return send_file(path.string(), {.as_attachment = true, .download_name = "report.csv"});
  });
  setup.route("/fail", {"GET"}, "fail",
              [](Request&) -> Response { throw std::runtime_error("broken view"); });
  setup.route("/who", {"GET"}, "who", [](Request& request) {
    const UserMixin* user = request.current_user();
    return json_response({{"user", user ? Json(user->get_id()) : Json()}});
  });
  if (extra) {
    extra(app, setup);
  }
  app.register_blueprint(setup);

  Blueprint open("open", "/open");
  const RouteOptions pub{.login_required = false};
  const auto reply = [](std::string kind) {
    return [kind](Request& request) {
      Json args = Json::object();
      for (const auto& [name, value] : request.view_args()) {
        args[name] = std::visit([](const auto& v) { return Json(v); }, value);
      }
      return json_response({{"rule", kind}, {"args", args}});
    };
  };
  open.route("/items/<int:item_id>", {"GET"}, "item_by_number", reply("int"), pub);
  open.route("/items/<string:name>", {"GET"}, "item_by_name", reply("string"), pub);
  open.route("/items/fixed", {"GET"}, "fixed_item", reply("fixed"), pub);
  open.route("/files/<path:rest>", {"GET"}, "file", reply("path"), pub);
  open.route("/post_only", {"POST"}, "post_only", reply("post"), pub);
  open.route("/<name>/<int:number>", {"GET", "PUT"}, "pair", reply("pair"), pub);
  app.register_blueprint(open);

  options.host = "127.0.0.1";
  options.port = 0;
  _server = std::make_unique<HttpServer>(app, options);
  _port = _server->bind();
  _thread = std::thread([this] { _served_cleanly = _server->serve(); });
}

TestSite::~TestSite() {
  stop();
}

bool TestSite::stop() {
  if (!_stopped) {
    _stopped = true;
    _server->stop();
    _thread.join();
  }
  return _served_cleanly.load();
}

std::string TestSite::log_in(Browser& browser, const std::string& user) {
  const dcf::testing::HttpReply page = browser.get("/api/setup/login");
  const std::string token =
      dcf::testing::html_attribute_of(page.body, "name=\"csrf_token\"", "value").value_or("");
  const dcf::testing::HttpReply done = browser.post_form(
      "/api/setup/login", {{"username", user}, {"password", "pw"}, {"csrf_token", token}});
  if (done.status != 302) {
    throw std::runtime_error("log-in failed: " + std::to_string(done.status) + " " + done.body);
  }
  return page_token(browser);
}

std::string TestSite::page_token(Browser& browser) {
  const dcf::testing::HttpReply page = browser.get("/");
  return dcf::testing::html_attribute_of(page.body, "name=\"csrf-token\"", "content").value_or("");
}

}  // namespace dcf::webserver::framework::test
