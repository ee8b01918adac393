#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/logger.hpp"
#include "ocpp/v16/charge_point.hpp"
#include "ocpp/v16/enums.hpp"
#include "ocpp16/adapters/charger_adapter.hpp"
#include "ocpp16/ocpp_loop.hpp"
#include "toolbox/misc/datetime.hpp"
#include "toolbox/stop_event_thread.hpp"

namespace dcf::ocpp16 {

class AppendedFile;

// How a diagnostics job works where the station's values are not the only sensible ones; the
// defaults are the station's.
struct DiagnosticsSettings {
  std::string
      diagnostics_file;  // the working file; DiagnosticsUploader::DIAGNOSTICS_FILE() when empty
  std::chrono::milliseconds first_pause{1000};       // before the first status
  std::chrono::milliseconds connect_timeout{20000};  // for the FTP server to accept
  std::chrono::seconds stall_timeout{20};            // no reply, or no byte moved, for this long
};

// The FTP location of a request, split and percent-decoded.
struct FtpLocation {
  std::string hostname;
  int port = 21;
  std::string username;  // anonymous log-in when empty
  std::string password;
  std::vector<std::string> folder;  // the path's segments, empty ones left out

  // The folder as the log shows it: "/a/b/", or "" for none.
  std::string folder_text() const;
};

// One GetDiagnostics job after the request was answered: on a thread of its own it reports
// "Uploading", copies the log lines of the requested window (the rotated archives, then the live
// log) scrubbed into the working file, stores that file on the request's FTP location and
// reports "Uploaded" or "UploadFailed". The statuses are handed to the OCPP loop, which sends them
// in order with the charge point's call; the thread never waits for them. A job that stores no
// file ends with "UploadFailed". The owner cancels and joins it before the OCPP loop goes away; a
// cancelled job ends at its next line, pause or transfer step and sends nothing more.
class DiagnosticsUploader : public toolbox::StopEventThread {
 public:
  // Words that remove a whole line from the extract.
  static constexpr std::array<std::string_view, 13> BLACKLIST = {
      "sastoken", "SharedAccessKey", "[Tpv",      "<pedido>", "<rts>", "<comercio>",   "<tarjeta>",
      "<aut>",    "<nTrans>",        "<factura>", "<firma>",  "AUT.",  "************",
  };
  // What a line holding one of them becomes, its line end included.
  static constexpr std::string_view OMITTED_LINE = "\nLINE OMITTED FOR DATA PROTECTION\n";

  // The working file of every job: "ocpp/diagnostics" in the station's configuration folder.
  static std::string DIAGNOSTICS_FILE();

  // The process's set-up of the FTP client; called once before the process starts threads.
  static void initialize();

  // The request's values as received (retries 2 and interval 30 when the request had none); the
  // charge point and the adapter outlive the job, the loop is shared with the OCPP thread. Asks
  // the adapter for the two log paths once.
  DiagnosticsUploader(std::optional<std::string> location, std::int64_t retries,
                      std::int64_t retry_interval, std::optional<std::string> start_time,
                      std::optional<std::string> stop_time, std::string file_name,
                      std::shared_ptr<OcppLoop> loop, log::Logger& log,
                      ocpp::v16::ChargePoint& chargepoint, ChargerAdapter& charger_adapter,
                      DiagnosticsSettings settings = {});
  // Cancels the job and waits for its thread.
  ~DiagnosticsUploader() override;

  // Called before start: the earlier job of the profile, which this one cancels and waits for
  // before it touches the working file (every job shares it).
  void replace(std::unique_ptr<DiagnosticsUploader> previous);
  // Asks the job to end at its next line, pause or transfer step.
  void cancel();

  // A log line (bytes, with its line end) as it goes into the extract: bytes that are not UTF-8
  // become U+FFFD; a line holding a word of BLACKLIST (looked for with ESC characters left out)
  // becomes OMITTED_LINE; otherwise its colour codes (ESC "[" digits and ";" "m") go, nothing
  // else of it, and its secrets are masked as the log masks them (log::mask_secrets).
  static std::string _process_line(std::string_view line);
  // The time stamp that begins a log line ("2024-03-05 14:07:09,250 ..."), naive and in the
  // log's own (local) time; none for a line that does not begin with one.
  static std::optional<toolbox::DateTime> _get_timestamp_from_log_line(std::string_view line);

  const std::string& file_name() const { return _file_name; }

 protected:
  void run() override;

 private:
  using LogTime = std::chrono::local_time<std::chrono::microseconds>;
  struct Window {
    LogTime start;
    LogTime stop;
    bool inside(LogTime t) const { return start < t && t < stop; }
  };
  enum class TryOutcome { stored, refused };
  class StatusChain;

  void _send_diagnostics_status(ocpp::v16::DiagnosticsStatus status);
  void _generate_diagnostics_file();
  // Appends the window's lines of the rotated archives, oldest first.
  void _write_past_logs(const Window& window, AppendedFile& out);
  // Appends the window's lines of the live log.
  void _write_current_log(const Window& window, AppendedFile& out);
  FtpLocation _parse_location() const;
  // One try; throws the FTP error of a try that may be repeated.
  TryOutcome _upload_diagnostics_to_ftp(const FtpLocation& location);
  void _upload_diagnostics();
  // Throws Stopped once the job is cancelled.
  void _check_stop() const;
  // Pauses, ended early by a cancellation (Stopped).
  void _pause(std::chrono::milliseconds span);

  const std::optional<std::string> _location;
  const std::int64_t _retries;
  const std::int64_t _retry_interval;
  const std::optional<std::string> _start_time;
  const std::optional<std::string> _stop_time;
  const std::string _file_name;
  const std::shared_ptr<OcppLoop> _loop;
  log::Logger& _job_log;  // the profile's logger
  ocpp::v16::ChargePoint& _chargepoint;
  ChargerAdapter& _ca;
  const std::string _log_file;
  const std::string _logs_directory;
  const DiagnosticsSettings _settings;
  const std::shared_ptr<StatusChain> _statuses;
  std::unique_ptr<DiagnosticsUploader> _previous;  // cancelled and joined at the start of run
};

}  // namespace dcf::ocpp16
