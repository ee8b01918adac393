#include "ocpp16/ocpp16_profiles/diagnostics_uploader.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <deque>
#include <filesystem>
#include <utility>

#include "ocpp/v16/call.hpp"
#include "ocpp16/ocpp16_profiles/diagnostics_job.hpp"
#include "ocpp16/ocpp16_profiles/log_lines.hpp"
#include "src/utils/constants.hpp"

namespace dcf::ocpp16 {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using ocpp::v16::DiagnosticsStatus;
using std::chrono::floor;
using std::chrono::local_days;
using std::chrono::microseconds;
using std::chrono::seconds;
using std::chrono::sys_time;

namespace {

using LogTime = std::chrono::local_time<microseconds>;

const LogTime EARLIEST{local_days{std::chrono::year{1} / 1 / 1}};
const LogTime LATEST{local_days{std::chrono::year{9999} / 12 / 31} + std::chrono::days{1} -
                     microseconds{1}};

// A request's UTC time as the log writes it: the local wall time of that instant, with the zone
// in force then; kept within the years the log's dates can have.
LogTime log_time_of(const std::string& text) {
  const toolbox::DateTime utc = toolbox::safe_str_to_utc(text, true);
  const sys_time<microseconds> instant{utc.clock.time_since_epoch()};
  const toolbox::FixedZone zone = toolbox::local_zone_at(floor<seconds>(instant));
  const LogTime local = utc.clock + zone.offset;
  return std::clamp(local, EARLIEST, LATEST);
}

DiagnosticsSettings with_working_file(DiagnosticsSettings settings) {
  if (settings.diagnostics_file.empty()) {
    settings.diagnostics_file = DiagnosticsUploader::DIAGNOSTICS_FILE();
  }
  return settings;
}

std::string text_of(LogTime time) {
  return toolbox::isoformat(toolbox::DateTime{time, std::nullopt}, ' ');
}

}  // namespace

// The statuses of one job on the OCPP loop: sent one after the other, in the order handed over.
// Touched only on the loop; it lives as long as a status of the job waits there.
class DiagnosticsUploader::StatusChain : public std::enable_shared_from_this<StatusChain> {
 public:
  StatusChain(ocpp::v16::ChargePoint& chargepoint, log::Logger& log)
      : _chargepoint(chargepoint), _log(log) {}

  void push(DiagnosticsStatus status) {
    _waiting.push_back(status);
    if (!_sending) {
      _sending = true;
      asio::co_spawn(_chargepoint.executor(), drain(shared_from_this()), asio::detached);
    }
  }

 private:
  static asio::awaitable<void> drain(std::shared_ptr<StatusChain> self) {
    while (!self->_waiting.empty()) {
      const DiagnosticsStatus status = self->_waiting.front();
      self->_waiting.pop_front();
      co_await self->_send_status(status);
    }
    self->_sending = false;
  }

  asio::awaitable<void> _send_status(DiagnosticsStatus status) {
    _log.info("_send_status| sending status: " + std::string(ocpp::v16::wire_text(status)));
    try {
      ocpp::v16::call::DiagnosticsStatusNotificationPayload request(status);
      auto sending = _chargepoint.call(std::move(request));
      co_await std::move(sending);
    } catch (const std::exception& error) {
      _log.info("_send_status| exception: " + std::string(error.what()));
    }
  }

  ocpp::v16::ChargePoint& _chargepoint;
  log::Logger& _log;
  std::deque<DiagnosticsStatus> _waiting;
  bool _sending = false;
};

std::string DiagnosticsUploader::DIAGNOSTICS_FILE() {
  return (fs::path(utils::get_constant({"config_directory"}).get<std::string>()) / "ocpp" /
          "diagnostics")
      .string();
}

DiagnosticsUploader::DiagnosticsUploader(std::optional<std::string> location, std::int64_t retries,
                                         std::int64_t retry_interval,
                                         std::optional<std::string> start_time,
                                         std::optional<std::string> stop_time,
                                         std::string file_name, std::shared_ptr<OcppLoop> loop,
                                         log::Logger& log, ocpp::v16::ChargePoint& chargepoint,
                                         ChargerAdapter& charger_adapter,
                                         DiagnosticsSettings settings)
    : toolbox::StopEventThread("DiagnosticsUploader"),
      _location(std::move(location)),
      _retries(retries),
      _retry_interval(retry_interval),
      _start_time(std::move(start_time)),
      _stop_time(std::move(stop_time)),
      _file_name(std::move(file_name)),
      _loop(std::move(loop)),
      _job_log(log),
      _chargepoint(chargepoint),
      _ca(charger_adapter),
      _log_file(_ca.get_log_filename()),
      _logs_directory(_ca.get_logs_directory()),
      _settings(with_working_file(std::move(settings))),
      _statuses(std::make_shared<StatusChain>(_chargepoint, _job_log)) {}

DiagnosticsUploader::~DiagnosticsUploader() {
  cancel();
  if (is_alive()) {
    join();
  }
}

void DiagnosticsUploader::replace(std::unique_ptr<DiagnosticsUploader> previous) {
  _previous = std::move(previous);
}

void DiagnosticsUploader::cancel() {
  _stop_event.set();
}

void DiagnosticsUploader::_check_stop() const {
  if (_stop_event.is_set()) {
    throw JobCancelled{};
  }
}

void DiagnosticsUploader::_pause(std::chrono::milliseconds span) {
  if (_stop_event.wait(std::max(span, std::chrono::milliseconds{0}))) {
    throw JobCancelled{};
  }
}

void DiagnosticsUploader::run() {
  try {
    if (_previous) {
      // Every job works on the same file: the earlier one ends before this one begins.
      _previous->cancel();
      _previous->join();
      _previous.reset();
    }
    _pause(_settings.first_pause);
    _send_diagnostics_status(DiagnosticsStatus::uploading);
    try {
      _generate_diagnostics_file();
    } catch (const std::exception&) {
      _job_log.exception("_generate_diagnostics_file| failed");
      _send_diagnostics_status(DiagnosticsStatus::upload_failed);
      return;
    }
    _upload_diagnostics();
  } catch (const JobCancelled&) {
    _job_log.info("run| cancelled");
  }
}

void DiagnosticsUploader::_send_diagnostics_status(DiagnosticsStatus status) {
  const std::shared_ptr<StatusChain> chain = _statuses;
  if (_loop == nullptr || !_loop->post([chain, status] { chain->push(status); })) {
    _job_log.info("_send_status| exception: Event loop is closed; status " +
                  std::string(ocpp::v16::wire_text(status)) + " not sent");
  }
}

void DiagnosticsUploader::_generate_diagnostics_file() {
  const Window window{_start_time ? log_time_of(*_start_time) : EARLIEST,
                      _stop_time ? log_time_of(*_stop_time) : LATEST};
  _job_log.info("_generate_diagnostics_file| start: " + text_of(window.start) +
                ", end: " + text_of(window.stop));
  const fs::path file(_settings.diagnostics_file);
  fs::create_directories(file.parent_path());
  AppendedFile out(file.string());
  if ((_start_time && !_start_time->empty()) || (_stop_time && !_stop_time->empty())) {
    _write_past_logs(window, out);
  }
  _write_current_log(window, out);
  out.close();
  _job_log.info("_generate_diagnostics_file| done");
}

void DiagnosticsUploader::_write_past_logs(const Window& window, AppendedFile& out) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(_logs_directory)) {
    names.push_back(entry.path().filename().string());
  }
  // In the order of rotation: the names compared byte by byte.
  std::sort(names.begin(), names.end());

  bool can_write = false;  // carried from line to line and from archive to archive
  for (const std::string& name : names) {
    _check_stop();
    const std::string path = (fs::path(_logs_directory) / name).string();
    std::error_code error;
    if (!name.ends_with(".gz") || !fs::is_regular_file(path, error)) {
      // The log writer's archive in the making ("<name>.gz.tmp"), or something else.
      _job_log.error("_write_past_logs| skipped " + path + ": not a log archive");
      continue;
    }
    const std::size_t mark = out.size();
    bool decision = can_write;
    std::optional<LogTime> first;
    std::optional<LogTime> last;
    try {
      GzipLines lines(path);
      std::string_view line;
      while (lines.next(line)) {
        _check_stop();
        const std::string text = _process_line(line);
        if (const auto stamp = _get_timestamp_from_log_line(text)) {
          if (!first) {
            first = stamp->clock;
            if (*first > window.stop) {
              // This archive and every later one begin after the window.
              out.cut_back(mark);
              return;
            }
          }
          last = stamp->clock;
          decision = window.inside(stamp->clock);
        }
        if (decision) {
          out.append(text);
        }
      }
    } catch (const UnreadableLog& unreadable) {
      out.cut_back(mark);
      _job_log.error("_write_past_logs| skipped an unreadable archive: " +
                     std::string(unreadable.what()));
      continue;
    }
    if (last && *last < window.start) {
      out.cut_back(mark);  // it ends before the window: skipped
      continue;
    }
    can_write = decision;
  }
}

void DiagnosticsUploader::_write_current_log(const Window& window, AppendedFile& out) {
  TextLines lines(_log_file);
  const std::size_t mark = out.size();
  bool can_write = false;
  // The live log's bounds are those of its lines as read, before scrubbing.
  std::optional<LogTime> first;
  std::optional<LogTime> last;
  std::string_view line;
  while (lines.next(line)) {
    _check_stop();
    const auto read_stamp = _get_timestamp_from_log_line(line);
    if (read_stamp) {
      if (!first) {
        first = read_stamp->clock;
        if (*first > window.stop) {
          out.cut_back(mark);
          return;
        }
      }
      last = read_stamp->clock;
    }
    const std::string text = _process_line(line);
    const auto stamp = text == line ? read_stamp : _get_timestamp_from_log_line(text);
    if (stamp) {
      can_write = window.inside(stamp->clock);
    }
    if (can_write) {
      out.append(text);
    }
  }
  if (!first || *last < window.start) {
    out.cut_back(mark);  // no time stamp, or it ends before the window: skipped
    return;
  }
  _job_log.info("_write_current_log| done");
}

}  // namespace dcf::ocpp16
