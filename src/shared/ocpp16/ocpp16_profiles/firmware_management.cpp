#include "ocpp16/ocpp16_profiles/firmware_management.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <utility>

#include "log/mask.hpp"
#include "ocpp/cancellation.hpp"
#include "ocpp/frame_redaction.hpp"
#include "ocpp16/adapters/ocpp_adapter.hpp"
#include "ocpp16/charge_point.hpp"
#include "ocpp16/managers/loop_pause.hpp"
#include "platform/clock.hpp"
#include "platform/errors.hpp"
#include "toolbox/appupdater/app_updater.hpp"
#include "toolbox/appupdater/errors.hpp"
#include "toolbox/misc/datetime.hpp"

// GCC 12 mishandles temporaries in a full-expression that also holds a co_await: every awaited
// call below is made in a statement of its own.

namespace dcf::ocpp16 {

namespace asio = boost::asio;
namespace call = ocpp::v16::call;
namespace call_result = ocpp::v16::call_result;
using ocpp::v16::Action;
using ocpp::v16::DiagnosticsStatus;
using ocpp::v16::FirmwareStatus;

namespace {

std::string text_or_none(const std::optional<std::string>& text) {
  return text ? *text : "None";
}

std::string location_text(const std::optional<std::string>& location) {
  return location ? ocpp::excerpt(appupdater::masked_url(*location)) : "None";
}

// A retry interval of the request as a wait: none for 0 or less, at most about ten years.
std::chrono::milliseconds retry_pause(std::int64_t seconds, std::chrono::milliseconds unit) {
  constexpr std::int64_t LONGEST = 10LL * 366 * 24 * 3600;
  return unit * std::clamp<std::int64_t>(seconds, 0, LONGEST);
}

}  // namespace

FirmwareManagement::FirmwareManagement(ChargePoint& chargepoint)
    : _log(log::get_logger("OCPP_FirmwareManagement")),
      _cp(chargepoint),
      _ca(chargepoint.ca),
      _firmware_handler(std::make_unique<PendingFirmwareUpdateHandler>(chargepoint.rdis_sock)) {}

FirmwareManagement::~FirmwareManagement() {
  _thread.reset();
  _updater_call.reset();
}

std::string FirmwareManagement::diagnostics_file_name(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const auto micros = floor<microseconds>(now);
  const auto day = floor<days>(micros);
  const year_month_day date{day};
  const hh_mm_ss<microseconds> time{micros - day};
  // The basic ISO 8601 form: letters, digits and '.' only, which every FTP server takes as a file
  // name and no URL needs to escape.
  char text[40];
  int length = std::snprintf(
      text, sizeof text, "%04d%02u%02uT%02d%02d%02d", int(date.year()), unsigned(date.month()),
      unsigned(date.day()), static_cast<int>(time.hours().count()),
      static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()));
  if (time.subseconds().count() != 0) {
    length += std::snprintf(text + length, sizeof text - static_cast<std::size_t>(length), ".%06d",
                            static_cast<int>(time.subseconds().count()));
  }
  return "diagnostics_kastel_" + std::string(text, static_cast<std::size_t>(length)) + "Z.log";
}

ocpp::RouteTable<FirmwareManagement> FirmwareManagement::routes() {
  ocpp::RouteTable<FirmwareManagement> table;
  table.on(Action::GetDiagnostics, &FirmwareManagement::on_get_diagnostics);
  table.on(Action::UpdateFirmware, &FirmwareManagement::on_update_firmware);
  return table;
}

// ----------------------------------------------------------------------------- GetDiagnostics

call_result::GetDiagnosticsPayload FirmwareManagement::on_get_diagnostics(
    const call::GetDiagnosticsPayload& request) {
  const DiagnosticsRequest values{.location = request.location,
                                  .retries = request.retries.value_or(2),
                                  .retry_interval = request.retry_interval.value_or(30),
                                  .start_time = request.start_time,
                                  .stop_time = request.stop_time};
  _log.info("on_get_diagnostics| location: " + location_text(values.location) +
            " - retries: " + std::to_string(values.retries) +
            " - retry_interval: " + std::to_string(values.retry_interval) + " - start_time: " +
            text_or_none(values.start_time) + " - stop_time: " + text_or_none(values.stop_time));

  call_result::GetDiagnosticsPayload answer;
  if (_thread && _thread->is_alive()) {
    _log.info("on_get_diagnostics| an upload is still in progress: no new one started");
  } else {
    std::string file_name = diagnostics_file_name(platform::clock().system_now());
    std::shared_ptr<OcppLoop> loop = OCPPAdapter::instance().ocpp_event_loop();
    if (!loop) {
      throw OCPPEventLoopNotSet("Event loop is not set.");
    }
    answer.file_name = file_name;
    start_diagnostics_upload(values, std::move(file_name), std::move(loop), _diagnostics_settings);
  }
  _log.info("on_get_diagnostics| return: " + answer.repr());
  return answer;
}

void FirmwareManagement::start_diagnostics_upload(const DiagnosticsRequest& request,
                                                  std::string file_name,
                                                  std::shared_ptr<OcppLoop> loop,
                                                  DiagnosticsSettings settings) {
  auto job = std::make_unique<DiagnosticsUploader>(
      request.location, request.retries, request.retry_interval, request.start_time,
      request.stop_time, std::move(file_name), std::move(loop), _log, _cp, _ca,
      std::move(settings));
  job->replace(std::move(_thread));
  _thread = std::move(job);
  _thread->start();
}

// ----------------------------------------------------------------------------- UpdateFirmware

call_result::UpdateFirmwarePayload FirmwareManagement::on_update_firmware(
    const call::UpdateFirmwarePayload& request) {
  const std::int64_t retries = request.retries.value_or(0);
  const std::int64_t retry_interval = request.retry_interval.value_or(0);
  _log.info("on_update_firmware| location: " + location_text(request.location) +
            " - retrieve_date: " + request.retrieve_date + " - retries: " +
            std::to_string(retries) + " - retry_interval: " + std::to_string(retry_interval));
  _firmware_handler->set_firmware_update(request.location, request.retrieve_date, retries,
                                         retry_interval);
  const call_result::UpdateFirmwarePayload answer;
  _log.info("on_update_firmware| return: " + answer.repr());
  return answer;
}

asio::awaitable<void> FirmwareManagement::firmware_update_checker() {
  for (;;) {
    auto waiting = pause_for(_timings.check_period);
    co_await std::move(waiting);
    std::exception_ptr failure;
    bool installed = false;
    try {
      std::optional<std::string> text = _firmware_handler->get_stored_text();
      std::optional<PendingFirmwareUpdate> pending;
      if (text) {
        try {
          pending = PendingFirmwareUpdateHandler::deserialize_firmware_update(*text);
          pending->due_date_dt();
        } catch (const dcf::Error& e) {
          // Neither a later look nor a restart could run it: it would only block the next request.
          _log.error("firmware_update_checker| removed a pending update that cannot run: " +
                     log::mask_secrets(*text) + " (" + log::mask_secrets(e.what()) + ")");
          _firmware_handler->clear_firmware_update(*text);
          text.reset();
          pending.reset();
        }
      }
      _log.debug("firmware_update_checker| pending_update: " +
                 (pending ? pending->repr() : std::string("None")));
      const bool due =
          pending && pending->due_date_dt().instant() <= platform::clock().system_now();
      if (due) {
        auto running = update_firmware(*pending, text);
        installed = co_await std::move(running);
      }
    } catch (...) {
      failure = std::current_exception();
      if (!ocpp::is_cancellation(failure)) {
        _log.exception("firmware_update_checker| Unexpected exception. " +
                       dcf::current_error_text());
      }
    }
    if (failure && ocpp::is_cancellation(failure)) {
      std::rethrow_exception(failure);
    }
    if (installed) {
      co_return;  // the release becomes active with the reboot the updater asked for
    }
  }
}

asio::awaitable<bool> FirmwareManagement::update_firmware(PendingFirmwareUpdate pending_update,
                                                          std::optional<std::string> read_as) {
  _log.info("update_firmware| starting");
  const std::int64_t retries = pending_update.retries.value_or(0);
  const std::int64_t retry_interval = pending_update.retry_interval.value_or(0);
  // Counted so that no retries value overflows: the last try is the one numbered `retries`.
  for (std::int64_t i = 0; retries >= 0; ++i) {
    _log.info("update_firmware| try " + std::to_string(i) + " of " + std::to_string(retries));
    _download_complete_notified = false;
    std::exception_ptr failure;
    try {
      auto trying = _try_update(pending_update);
      co_await std::move(trying);
    } catch (...) {
      failure = std::current_exception();
      if (!ocpp::is_cancellation(failure)) {
        _log.exception("update_firmware| exception: " + dcf::current_error_text());
      }
    }
    if (failure && ocpp::is_cancellation(failure)) {
      _firmware_status = FirmwareStatus::idle;
      std::rethrow_exception(failure);
    }
    if (!failure) {
      auto sending = _send_firmware_status(FirmwareStatus::installed);
      co_await std::move(sending);
      if (read_as) {
        _firmware_handler->clear_firmware_update(*read_as);
      } else {
        _firmware_handler->clear_firmware_update();
      }
      _log.info("update_firmware| done");
      co_return true;
    }
    auto pausing = pause_for(_timings.failure_pause);
    co_await std::move(pausing);
    const FirmwareStatus failed = _download_complete_notified ? FirmwareStatus::installation_failed
                                                              : FirmwareStatus::download_failed;
    auto sending = _send_firmware_status(failed);
    co_await std::move(sending);
    if (i >= retries) {
      break;  // no pause after the last try: the run ends with its last notification
    }
    const std::chrono::milliseconds pause =
        retry_pause(retry_interval, _timings.retry_interval_unit);
    if (pause.count() > 0) {
      auto waiting = pause_for(pause);
      co_await std::move(waiting);
    }
  }
  if (read_as) {
    _firmware_handler->clear_firmware_update(*read_as);
  } else {
    _firmware_handler->clear_firmware_update();
  }
  co_return false;
}

asio::awaitable<void> FirmwareManagement::_try_update(const PendingFirmwareUpdate& pending_update) {
  auto sending = _send_firmware_status(FirmwareStatus::downloading);
  co_await std::move(sending);
  if (_updater_call && _updater_call->is_alive()) {
    // A call left behind by a cancelled run: the updater refuses a second one all the same.
    throw appupdater::UpdateInProgress("Update is ongoing.");
  }
  appupdater::UpdateRequest update{
      .url = pending_update.url.value_or(""),
      .notify_download_completed_cb = [this] { notify_firmware_download_completed_cb(); }};
  _updater_call = std::make_unique<BlockingCall>(
      "FirmwareUpdateCall",
      [update = std::move(update)] { appupdater::AppUpdater::instance().update(update); });
  _updater_call->start();
  auto waiting = _updater_call->wait(_timings.updater_poll);
  co_await std::move(waiting);
}

void FirmwareManagement::notify_firmware_download_completed_cb() {
  {
    std::lock_guard lock(_status_mutex);
    _cp.message_broker->process_call_oneshot(
        outbound_payload(call::FirmwareStatusNotificationPayload(FirmwareStatus::downloaded)), 0);
    _cp.message_broker->process_call_oneshot(
        outbound_payload(call::FirmwareStatusNotificationPayload(FirmwareStatus::installing)), 0);
    _firmware_status = FirmwareStatus::installing;
  }
  _download_complete_notified = true;
}

asio::awaitable<void> FirmwareManagement::_send_firmware_status(FirmwareStatus status) {
  // Nothing else runs on the loop before the call is queued, so a trigger never reports a status
  // older than the last one queued here.
  _firmware_status =
      status == FirmwareStatus::downloading ? FirmwareStatus::downloading : FirmwareStatus::idle;
  auto calling = _cp.message_broker->process_call(call::FirmwareStatusNotificationPayload(status));
  co_await std::move(calling);
}

// ----------------------------------------------------------------------------- triggers

asio::awaitable<void> FirmwareManagement::trigger_send_diagnostic_status() {
  const DiagnosticsStatus status =
      _thread && _thread->is_alive() ? DiagnosticsStatus::uploading : DiagnosticsStatus::idle;
  if (_cp.message_broker->sends_triggered_directly()) {
    auto sending = _cp.message_broker->send_triggered_directly(
        call::DiagnosticsStatusNotificationPayload(status));
    co_await std::move(sending);
    co_return;
  }
  auto calling = _cp.message_broker->process_call(
      call::DiagnosticsStatusNotificationPayload(status), std::nullopt, true);
  co_await std::move(calling);
}

asio::awaitable<void> FirmwareManagement::trigger_send_firmware_status() {
  if (_cp.message_broker->sends_triggered_directly()) {
    auto sending = _cp.message_broker->send_triggered_directly(
        call::FirmwareStatusNotificationPayload(_firmware_status.load()));
    co_await std::move(sending);
    co_return;
  }
  // Held while the status is read and queued: the download callback queues its two statuses on
  // the updater's thread, and the trigger's must not overtake them with an older one. Queuing
  // without waiting never suspends.
  std::lock_guard lock(_status_mutex);
  auto calling = _cp.message_broker->process_call(
      call::FirmwareStatusNotificationPayload(_firmware_status.load()), std::nullopt, true);
  co_await std::move(calling);
}

}  // namespace dcf::ocpp16
