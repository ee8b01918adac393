#include "webserver/blueprints/setup_tabs/log.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "log/live/live_log_ticket.hpp"
#include "platform/clock.hpp"
#include "redis_utils/redis_interface.hpp"
#include "webserver/framework/application.hpp"
#include "webserver/framework/request.hpp"
#include "webserver/framework/response.hpp"

namespace dcf::webserver::blueprints::setup_tabs {
namespace {

// The companion's name on a session.
constexpr std::string_view kLiveLogCompanion = "live_log";
// How often a used session's record is kept again: its record may end this much before the
// session itself, never after.
constexpr auto kKeepEvery = std::chrono::seconds(10);

// The live log's record of a logged-in session on the volatile server: kept for the session's
// idle limit from each use, and removed at the session's end, which closes its streams.
class LiveLogSession final : public framework::SessionCompanion {
 public:
  LiveLogSession(const redis_utils::RedisInterface& ri, std::string id,
                 std::chrono::seconds lifetime, log::Logger& logger)
      : _ri(ri), _id(std::move(id)), _lifetime(lifetime), _logger(logger) {}

  // Writes the record now; the store's error when it cannot.
  void keep() {
    const std::lock_guard lock(_mutex);
    if (!_ended) {
      log::keep_live_log_session(_ri, _id, _lifetime);
      _kept = platform::clock().steady_now();
    }
  }
  void used() override {
    const std::lock_guard lock(_mutex);
    const auto now = platform::clock().steady_now();
    if (_ended || now - _kept < kKeepEvery) {
      return;
    }
    try {
      log::keep_live_log_session(_ri, _id, _lifetime);
      _kept = now;
    } catch (const std::exception& e) {
      _logger.warning(std::string("The live log's record of a session could not be kept: ") +
                      e.what());
    }
  }
  void ended() override {
    // Under the lock: a use told at the same time cannot write the record again afterwards.
    const std::lock_guard lock(_mutex);
    _ended = true;
    try {
      log::end_live_log_session(_ri, _id);
    } catch (const std::exception& e) {
      _logger.warning(std::string("The live log could not be told that a session ended (its "
                                  "streams end at the session's idle limit): ") +
                      e.what());
    }
  }

 private:
  const redis_utils::RedisInterface& _ri;
  const std::string _id;
  const std::chrono::seconds _lifetime;
  log::Logger& _logger;
  std::mutex _mutex;  // guards the members below
  std::chrono::steady_clock::time_point _kept{};
  bool _ended = false;
};

}  // namespace

void register_shared_setup_log_routes(framework::Blueprint& bp, const api::ChargeboxApi* api) {
  bp.route("/log_file", {"GET"}, "download_log_file", [](framework::Request& request) {
    const std::string path = request.app().project_settings().at("LOG_FILE").get<std::string>();
    return framework::send_file(path, {.as_attachment = true});
  });
  bp.route("/log/ticket", {"POST"}, "live_log_ticket", [api](framework::Request& request) {
    const std::optional<std::string> host = request.header("Host");
    if (!host || host->empty()) {
      return framework::json_response({{"error", "The request names no host"}}, 400);
    }
    const api::ChargeboxApi& chargebox = api != nullptr ? *api : api::ChargeboxApi::instance();
    const redis_utils::RedisInterface& ri = chargebox.redis_interface();
    framework::Session* session = request.session();
    std::shared_ptr<framework::SessionCompanion> record;
    if (session != nullptr) {
      const std::chrono::seconds lifetime = request.app().sessions().limits().logged_in_idle;
      bool made = false;
      record = session->companion(kLiveLogCompanion, [&] {
        made = true;
        return std::make_shared<LiveLogSession>(ri, session->id(), lifetime,
                                                request.app().logger());
      });
      if (record && made) {
        static_cast<LiveLogSession&>(*record).keep();
      }
    }
    if (!record) {
      // The session ended while this request ran (a log-out beside it).
      return framework::json_response({{"error", "The session has ended"}}, 401);
    }
    // The page that asks is served from this host; its scripts open the live log with the
    // page's origin.
    return framework::json_response(
        {{"ticket", log::issue_live_log_ticket(ri, "http://" + *host, session->id())}});
  });
}

}  // namespace dcf::webserver::blueprints::setup_tabs
