// ConfigHandler: the static set and the run-time defaults written again when the volatile server
// comes back empty while the station runs.
#include "config/cfg.hpp"
#include "config/handler.hpp"
#include "redis_utils/reply.hpp"

namespace dcf::config {

namespace {

// Present whenever the static set is: the connector count, which every process reads.
constexpr std::string_view STATIC_SENTINEL = "static_cfg:INTERNAL.n_connectors";

}  // namespace

std::string ConfigHandler::volatile_run_id() const {
  const std::optional<std::string> info =
      redis_utils::reply_text(_ri_volatile->client().command({"INFO", "server"}).get());
  const std::string_view text = info ? std::string_view(*info) : std::string_view();
  const size_t at = text.find("run_id:");
  if (at == std::string_view::npos) {
    return "";
  }
  const size_t begin = at + 7;
  const size_t end = text.find_first_of("\r\n", begin);
  return std::string(text.substr(begin, end == std::string_view::npos ? end : end - begin));
}

void ConfigHandler::_watch_volatile_server() {
  std::lock_guard guard(_restore_mutex);
  _volatile_run_id = volatile_run_id();
  if (_watching_volatile) {
    return;
  }
  _watching_volatile = true;
  callback_thread(PtyType::DYNAMIC).add_resync({"the static set and run-time defaults", [this] {
                                                  restore_volatile_store();
                                                }});
}

bool ConfigHandler::restore_volatile_store() {
  std::lock_guard guard(_restore_mutex);
  const std::string run_id = volatile_run_id();
  const bool restarted = run_id != _volatile_run_id;
  if (!restarted && _ri_volatile->exists({STATIC_SENTINEL}) > 0) {
    return false;
  }
  _populate_static();
  _populate_dynamic();
  _volatile_run_id = run_id;
  _logger.warning("The volatile Redis server came back " +
                  std::string(restarted ? "restarted" : "without the static set") +
                  ": the static set and the run-time defaults are written again");
  return true;
}

}  // namespace dcf::config
