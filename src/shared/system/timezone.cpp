#include "system/timezone.hpp"

#include <time.h>

#include <exception>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/log_handler.hpp"
#include "platform/system_root.hpp"
#include "src/utils/constants.hpp"
#include "system/reboot.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/repr.hpp"
#include "toolbox/text.hpp"

namespace dcf::system {

namespace asio = boost::asio;
using toolbox::Json;

namespace {

log::Logger& timezone_logger() {
  return log::LogHandler::instance().get_logger("TimezoneSetter");
}

// An answer that holds no zone: none, "", 0, false, [] or {}.
bool empty_value(const Json& v) {
  if (v.is_null()) {
    return true;
  }
  if (v.is_boolean()) {
    return !v.get<bool>();
  }
  if (v.is_number()) {
    return v.get<double>() == 0.0;
  }
  if (v.is_string()) {
    return v.get_ref<const std::string&>().empty();
  }
  return v.empty();  // array, object
}

std::string name_of(const Json& v) {
  return v.is_string() ? v.get<std::string>() : toolbox::py_str(v);
}

}  // namespace

const std::array<TzSource, 3> TimezoneSetter::_tz_sources = {{
    {"https://reallyfreegeoip.org/json", "time_zone"},
    {"https://ipapi.co/json", "timezone"},
    {"https://ipinfo.io/json", "timezone"},
}};

Json _parse_request_json(const HttpAnswer& response, std::string_view keyword) {
  Json body;
  try {
    body = Json::parse(response.body);
  } catch (const Json::parse_error&) {
    return nullptr;
  }
  if (!body.is_object()) {
    throw TypeError("the answer is a JSON " + std::string(body.type_name()) + ", not an object");
  }
  const auto at = body.find(keyword);
  return at == body.end() ? Json(nullptr) : *at;
}

TimezoneSetter::TimezoneSetter(TimezoneSetterOptions options)
    : _options(std::move(options)),
      _logger(timezone_logger()),
      _sys_caller(_logger),
      _ch(config::ConfigHandler::instance()),
      _relay(std::make_shared<Relay>(this)) {
  if (_options.sources.empty()) {
    _options.sources.assign(_tz_sources.begin(), _tz_sources.end());
  }
  if (_options.etc_root.empty()) {
    _options.etc_root = system_etc();
  }
  init_http_client();
}

TimezoneSetter::~TimezoneSetter() {
  std::lock_guard guard(_relay->mutex);
  _relay->owner = nullptr;
}

void TimezoneSetter::set_change_handler(std::function<void()> handler) {
  std::lock_guard guard(_relay->mutex);
  _change_handler = std::move(handler);
}

void TimezoneSetter::set_timezone_change_callback() {
  _ch.subscribe_to_config_change(
      "BASIC", "timezone",
      {"_handle_timezone_change", [relay = _relay](const config::CfgChangeNotice&) {
         std::lock_guard guard(relay->mutex);
         if (relay->owner != nullptr) {
           relay->owner->_handle_timezone_change();
         }
       }});
}

// Called with the relay's lock held.
void TimezoneSetter::_handle_timezone_change() {
  if (_change_handler) {
    _change_handler();
    return;
  }
  asio::io_context io;
  asio::co_spawn(io, configure_system_timezone(), [this](std::exception_ptr error) {
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (...) {
        _logger.exception("Unexpected exception running configure_system_timezone. ");
      }
    }
  });
  io.run();
}

asio::awaitable<void> TimezoneSetter::configure_system_timezone() {
  const Json configured = _ch.get_config("BASIC", "timezone");
  if (!configured.is_null()) {
    try {
      _set_system_timezone(name_of(configured));
    } catch (const toolbox::CommandStopped&) {
      // the station is stopping
    } catch (const std::exception& e) {
      _logger.error(std::string("Failed to set system timezone. ") + e.what());
    }
    co_return;
  }
  asio::steady_timer pause(co_await asio::this_coro::executor);
  const size_t count = _options.sources.size();
  for (int attempt = 0; attempt < MAX_ATTEMPTS;) {
    const TzSource& source = _options.sources[static_cast<size_t>(attempt) % count];
    _logger.info("Attempting to set system timezone " + std::to_string(attempt + 1) + "/" +
                 std::to_string(MAX_ATTEMPTS));
    const Json zone = co_await _get_timezone_from_url(source.url, source.key);
    if (!empty_value(zone)) {
      try {
        _set_system_timezone(name_of(zone));
        co_return;
      } catch (const toolbox::CommandStopped&) {
        co_return;  // the station is stopping
      } catch (const std::exception& e) {
        _logger.error(std::string("Failed to set system timezone. ") + e.what());
      }
    } else {
      _logger.warning("Got empty timezone from " + source.url);
    }
    ++attempt;
    pause.expires_after(_options.iteration_sleep);
    co_await pause.async_wait(asio::use_awaitable);
  }
  _logger.warning("Could not fetch timezone after " + std::to_string(MAX_ATTEMPTS) +
                  " attempts. Giving up.");
}

asio::awaitable<Json> TimezoneSetter::_get_timezone_from_url(const std::string& url,
                                                             const std::string& key) {
  _logger.debug("Attempting to get timezone from " + url);
  HttpGetOptions options;
  options.ca_file = _options.ca_file;
  try {
    const HttpAnswer answer = co_await http_get(url, options);
    Json zone = _parse_request_json(answer, key);
    _logger.debug("Fetched timezone: " + toolbox::py_str(zone));
    co_return zone;
  } catch (const HttpError& e) {
    if (e.code() == CURLE_TOO_MANY_REDIRECTS) {
      _logger.error(std::string("Too many redirects: ") + e.what());
    } else if (e.code() == CURLE_OPERATION_TIMEDOUT) {
      _logger.error("Request timed out while trying to fetch the timezone");
    } else {
      _logger.error(std::string("An error occurred while making the request: ") + e.what());
    }
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) {
      throw;  // the run is cancelled
    }
    _logger.exception(std::string("An unexpected error occurred attempting to get the timezone: ") +
                      e.what());
  } catch (const std::exception& e) {
    _logger.exception(std::string("An unexpected error occurred attempting to get the timezone: ") +
                      e.what());
  }
  co_return nullptr;
}

void TimezoneSetter::_set_system_timezone(const std::string& timezone) {
  // A name that cannot be checked is not applied.
  if (!timezone_exists(timezone, _sys_caller, _options.stop).value_or(false)) {
    _logger.error("Timezone '" + timezone + "' is not valid on this system.");
    throw ValueError("Invalid timezone: " + timezone);
  }
  if (!restarts_for(timezone, _options.etc_root)) {
    _logger.warning("System timezone already set to " + timezone);
    return;
  }
  const auto result = _sys_caller.call_args({"sudo", "timedatectl", "set-timezone", timezone},
                                            {.stop = _options.stop});
  if (result.exit_code != 0) {
    throw RuntimeError("timedatectl set-timezone failed.");
  }
  ::tzset();
  const std::string in_force = _get_iana_timezone();
  if (in_force != timezone) {
    _logger.error("System timezone reads " + in_force + " after setting " + timezone +
                  ". No reboot requested.");
    return;
  }
  Reboot::instance().schedule_reboot({.reason = "tz_change"});
}

std::filesystem::path TimezoneSetter::system_etc() {
  return platform::under_root(platform::system_root(utils::loaded_environment()), "/etc");
}

std::string TimezoneSetter::zone_in_force(const std::filesystem::path& etc_root) {
  log::Logger& logger = timezone_logger();
  std::string zone = "UTC";
  std::error_code ec;
  const std::string target = std::filesystem::read_symlink(etc_root / "localtime", ec);
  if (ec) {
    logger.warning("Could not get timezone. Returning fallback value.");
  } else if (target.find("zoneinfo") != std::string::npos) {
    const size_t at = target.rfind("zoneinfo/");
    zone =
        at == std::string::npos ? target : target.substr(at + std::string_view("zoneinfo/").size());
  }
  logger.info("Current IANA timezone: " + zone);
  return zone;
}

bool TimezoneSetter::restarts_for(const Json& configured, const std::filesystem::path& etc_root) {
  return !configured.is_null() && name_of(configured) != zone_in_force(etc_root);
}

std::string TimezoneSetter::_get_iana_timezone() {
  return zone_in_force(_options.etc_root);
}

std::optional<bool> TimezoneSetter::timezone_exists(const std::string& timezone) {
  const toolbox::SysCaller runner(timezone_logger());
  return timezone_exists(timezone, runner);
}

std::optional<bool> TimezoneSetter::timezone_exists(const std::string& timezone,
                                                    const toolbox::SysCaller& runner,
                                                    const toolbox::Event* stop) {
  log::Logger& logger = timezone_logger();
  toolbox::CallResult result;
  try {
    result = runner.call_args({"timedatectl", "list-timezones"},
                              {.log_output = false, .trim = false, .stop = stop});
  } catch (const OSError& e) {  // the tool cannot be started
    logger.error(std::string("Failed to list timezones: ") + e.what());
    return std::nullopt;
  }
  if (result.exit_code != 0) {
    logger.error("Failed to list timezones: " + result.err);
    return std::nullopt;
  }
  const auto lines = toolbox::splitlines(toolbox::strip(result.out));
  if (logger.is_enabled_for(log::DEBUG)) {
    Json names = Json::array();
    for (auto line : lines) {
      names.push_back(std::string(line));
    }
    logger.debug("Available timezones: " + toolbox::py_str(names));
  }
  for (auto line : lines) {
    if (line == timezone) {
      return true;
    }
  }
  return false;
}

}  // namespace dcf::system
