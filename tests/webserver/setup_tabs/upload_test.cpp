// The package upload route over real HTTP: a station layout in a temporary base folder (running
// release, application link, package folder), the web process's own updater with the test's
// key, the reboot scheduler on the Redis pair.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/appupdater/package_builder.hpp"
#include "tests/appupdater/update_fixture.hpp"
#include "tests/fixtures/files.hpp"
#include "tests/fixtures/http_client.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/webserver/setup_tabs/tab_server.hpp"
#include "toolbox/json.hpp"
#include "webserver/blueprints/setup_tabs/upload.hpp"

namespace dcf::webserver::blueprints::setup_tabs {
namespace {

using dcf::testing::Browser;
using dcf::testing::HttpReply;
using dcf::testing::read_file;
using toolbox::Json;
namespace fs = std::filesystem;
namespace pkg = appupdater::testing;

// Holds the thread that writes `line` on the logger it is added to, until released.
class HoldAtLine : public dcf::log::Handler {
 public:
  explicit HoldAtLine(std::string line) : _line(std::move(line)) {}
  void handle(const dcf::log::LogRecord& record) noexcept override {
    if (record.message != _line) {
      return;
    }
    std::unique_lock lock(_mutex);
    _reached = true;
    _changed.notify_all();
    _changed.wait(lock, [&] { return _released; });
  }
  bool wait_reached(std::chrono::seconds patience) {
    std::unique_lock lock(_mutex);
    return _changed.wait_for(lock, patience, [&] { return _reached; });
  }
  void release() {
    std::lock_guard lock(_mutex);
    _released = true;
    _changed.notify_all();
  }

 private:
  const std::string _line;
  std::mutex _mutex;
  std::condition_variable _changed;
  bool _reached = false;
  bool _released = false;
};

class UploadRoute : public pkg::UpdateFixture {
 protected:
  HttpReply upload(Browser& browser, std::string_view name, std::string_view content) {
    return test::post_with_token(browser, "/api/setup/upload", test::MULTIPART_TYPE,
                                 test::multipart_file("file", name, content));
  }
  // The signed package of `version`, as bytes.
  std::string signed_package(const std::string& version) {
    return read_file(package("p-" + version + ".zip", version));
  }
  // The names in the package folder, the folder of incoming uploads left out while empty.
  std::vector<std::string> saved() const {
    std::vector<std::string> names;
    if (!fs::exists(zip_dir())) {
      return names;
    }
    for (const auto& entry : fs::directory_iterator(zip_dir())) {
      const std::string name = entry.path().filename().string();
      if (name != INCOMING_FOLDER || !fs::is_empty(entry.path())) {
        names.push_back(name);
      }
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  static Json reply(const char* member, const std::string& text, int status) {
    return Json{{member, text}, {"status", status}};
  }

  test::TabServer server{
      [this](framework::Blueprint& bp) { register_shared_setup_upload_routes(bp, zip_dir()); }};
};

TEST_F(UploadRoute, PageAndMethods) {
  Browser browser = server.logged_in();
  const HttpReply page = browser.get("/api/setup/upload");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("name=\"file\""), std::string::npos);
  // The page's script sends the file with the token of the meta tag.
  EXPECT_NE(page.body.find("<script src=\"/static/js/setup/upload.js\"></script>"),
            std::string::npos);
  EXPECT_EQ(dcf::testing::html_attribute_of(page.body, "name=\"csrf-token\"", "content"),
            test::csrf_token(browser));
  EXPECT_EQ(browser.request("PUT", "/api/setup/upload").status, 405);
  // Without the token nothing is read or saved.
  EXPECT_EQ(browser
                .request("POST", "/api/setup/upload",
                         {{"Content-Type", std::string(test::MULTIPART_TYPE)}},
                         test::multipart_file("file", "x.zip", "zip"))
                .status,
            403);
  EXPECT_TRUE(saved().empty());
}

TEST_F(UploadRoute, RequestsWithoutAUsableFileAreRefused) {
  Browser browser = server.logged_in();
  const Json no_file = {
      {"error", "No file provided"}, {"fields", {{"file", "No file provided"}}}, {"status", 400}};
  struct Case {
    std::string what;
    std::string content_type;
    std::string body;
  };
  std::vector<Case> cases{
      {"JSON body", "application/json", "{}"},
      {"empty form", "application/x-www-form-urlencoded", ""},
      {"text field named file", std::string(test::MULTIPART_TYPE),
       "--dcf-part-boundary\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nx.zip\r\n"
       "--dcf-part-boundary--\r\n"},
      {"file under another field", std::string(test::MULTIPART_TYPE),
       test::multipart_file("package", "x.zip", "zip")},
  };
  const std::vector<std::string> bad_names{"",
                                           ".",
                                           "..",
                                           "a/..",
                                           "dir\\.",
                                           "a/",
                                           std::string("a\0b.zip", 7),
                                           "tab\tname.zip",
                                           "del\x7f.zip",
                                           std::string(256, 'n')};
  for (const std::string& name : bad_names) {
    cases.push_back({"name '" + name + "'", std::string(test::MULTIPART_TYPE),
                     test::multipart_file("file", name, "zip")});
  }
  for (const Case& c : cases) {
    const HttpReply r = test::post_with_token(browser, "/api/setup/upload", c.content_type, c.body);
    EXPECT_EQ(r.status, 400) << c.what;
    EXPECT_EQ(r.body, toolbox::dump_json(no_file)) << c.what;
  }
  // The longest name a file may have is taken.
  const std::string longest(255, 'n');
  EXPECT_EQ(upload(browser, longest, "zip").status, 500);
  EXPECT_EQ(saved(), std::vector<std::string>{});  // refused, so removed
  EXPECT_EQ(fs::read_symlink(link()), old_release());
}

TEST_F(UploadRoute, UpdaterOutcomesAndTheSavedFile) {
  Browser browser = server.logged_in();
  const std::string unsigned_package = [&] {
    const fs::path path = scratch.path() / "unsigned.zip";
    pkg::write_zip(path, pkg::release("2.6.0"));
    return read_file(path);
  }();
  struct Case {
    std::string name;  // as the client sends it
    std::string content;
    Json expected;
  };
  // A signed package one of whose entries would land outside the release folder.
  const std::string escaping_package = [&] {
    std::vector<pkg::Entry> entries = pkg::release("2.6.0");
    entries.push_back({"../outside.txt", "x"});
    const fs::path path = scratch.path() / "escaping.zip";
    pkg::write_zip(path, pkg::signed_entries(entries, key));
    return read_file(path);
  }();
  const Case refused[] = {
      {"notes.txt", "plain text",
       reply("error", "Package refused: cannot open the archive: Not a zip archive", 500)},
      {"escaping.zip", escaping_package,
       reply("error",
             "Failed to install the update: refused archive member with a '..' component: "
             "'../outside.txt'",
             500)},
      {"a/b.zip", unsigned_package,
       reply("error", "Package refused: There is no item named 'MANIFEST' in the archive", 500)},
      {"a\\same.zip", signed_package("2.5.1"),
       reply("error", "Cannot update to version 2.5.1", 500)},
      {"../../x.zip", signed_package("1.9.0"),
       reply("error", "Cannot update to version 1.9.0", 500)},
      {"bad.zip", signed_package("2.6"), reply("error", "Invalid version 2.6", 500)},
  };
  const dcf::testing::LogCapture route_log("WebApp");
  for (const Case& c : refused) {
    const HttpReply r = upload(browser, c.name, c.content);
    EXPECT_EQ(r.status, 500) << c.name;
    EXPECT_EQ(toolbox::parse_json(r.body), c.expected) << c.name;
  }
  // Each refusal is in the log at error level, with its whole reason (causes included).
  std::vector<std::string> refusals;
  for (const auto& line : route_log.lines()) {
    if (line.level == dcf::log::ERROR) {
      refusals.push_back(line.message);
    }
  }
  ASSERT_EQ(refusals.size(), std::size(refused));
  for (std::size_t i = 0; i < refusals.size(); ++i) {
    const std::string base = upload_base_name(refused[i].name).value_or("?");
    EXPECT_TRUE(refusals[i].starts_with("Update package " + base + " refused\n")) << refusals[i];
  }
  EXPECT_NE(refusals[1].find("InstallError>: Failed to install the update\nCaused by: "),
            std::string::npos)
      << refusals[1];
  EXPECT_NE(refusals[1].find("'../outside.txt'"), std::string::npos) << refusals[1];
  // Each refused package was removed at once: repeated attempts leave nothing behind.
  EXPECT_EQ(saved(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(base.path() / "x.zip"));

  const std::string good = signed_package("2.6.0");
  volatile_ri.set("reboot:status", "\"update\"");
  EXPECT_EQ(toolbox::parse_json(upload(browser, "dc-faxon_v2.6.0.zip", good).body),
            reply("error", "Can not update while reboot is in progress. ", 500));
  volatile_ri.delete_(Json::array({"reboot:status"}));
  EXPECT_EQ(saved(), std::vector<std::string>{});

  updater.initialize("", "", "");
  EXPECT_EQ(toolbox::parse_json(upload(browser, "dc-faxon_v2.6.0.zip", good).body),
            reply("error",
                  "Unknown error: AppUpdater has not been initialized properly. Please call "
                  "initialize() first.",
                  500));
  updater.initialize(base.path().string(), link().string(), zip_dir().string());
  EXPECT_EQ(fs::read_symlink(link()), old_release());
  EXPECT_EQ(pending_reason(), "");

  // Packages of earlier installations, and one being written under a hidden name.
  fs::create_directories(zip_dir());
  for (const char* name : {"dc-faxon_v2.5.1.zip", "other.zip", ".partial.zip"}) {
    std::ofstream(zip_dir() / name) << "old";
  }
  const HttpReply done = upload(browser, "dc-faxon_v2.6.0.zip", good);
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(toolbox::parse_json(done.body), reply("msg", "Upload performed successfully", 200));
  EXPECT_EQ(fs::read_symlink(link()), base.path() / "dc-faxon_v2.6.0");
  EXPECT_EQ(read_file(link() / "VERSION"), "2.6.0\n");
  EXPECT_EQ(pending_reason(), "update");
  EXPECT_EQ(read_file(zip_dir() / "dc-faxon_v2.6.0.zip"), good);
  // The installed package is the only one kept; a file being written (hidden) stays.
  EXPECT_EQ(saved(), (std::vector<std::string>{".partial.zip", "dc-faxon_v2.6.0.zip"}));
}

TEST_F(UploadRoute, BodyOverTheLimitIsRefusedAndLeavesNothing) {
  Browser browser = server.logged_in();
  dcf::testing::RawConnection connection(server.port());
  const std::string head = test::multipart_file("file", "big.zip", "");
  connection.send("POST /api/setup/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: session=" +
                  browser.session() + "\r\nX-CSRF-Token: " + test::csrf_token(browser) +
                  "\r\nContent-Type: " + std::string(test::MULTIPART_TYPE) +
                  "\r\nContent-Length: 104857601\r\n\r\n" + head.substr(0, head.size() / 2));
  const auto r = connection.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_TRUE(saved().empty());
}

// Two uploads of one name: the second, refused while the first installs, takes the name and is
// removed; the first still installs the package it sent. The first is held inside the update
// (after its running mark, at its "reboot check ok" line) by a handler of the updater's log.
TEST_F(UploadRoute, SecondUploadDuringAnInstallationChangesNothingItInstalls) {
  Browser browser = server.logged_in();
  const std::string first = signed_package("2.6.0");
  const std::string second = signed_package("2.7.0");
  const dcf::testing::LogCapture debug_lines("AppUpdater");  // the line held at is at debug
  const auto hold = std::make_shared<HoldAtLine>("update| reboot check ok");
  dcf::log::Logger& updater_log = dcf::log::get_logger("AppUpdater");
  updater_log.add_handler(hold);
  HttpReply first_reply;
  std::thread installing([&] {
    Browser own = browser;
    first_reply = upload(own, "pkg.zip", first);
  });
  const bool held = hold->wait_reached(std::chrono::seconds(10));
  HttpReply second_reply;
  if (held) {
    second_reply = upload(browser, "pkg.zip", second);
  }
  hold->release();
  installing.join();
  updater_log.remove_handler(hold.get());
  ASSERT_TRUE(held);
  EXPECT_EQ(toolbox::parse_json(second_reply.body), reply("error", "Update is ongoing.", 500));
  EXPECT_EQ(first_reply.status, 200);
  EXPECT_EQ(fs::read_symlink(link()), base.path() / "dc-faxon_v2.6.0");
  EXPECT_EQ(read_file(link() / "VERSION"), "2.6.0\n");
  // The refused second upload held the name last: it is removed, and nothing else is there.
  EXPECT_EQ(saved(), std::vector<std::string>{});
}

}  // namespace
}  // namespace dcf::webserver::blueprints::setup_tabs
