// The upload of a diagnostics job: the request's FTP location, one try with the FTP client and
// the tries with their pauses.
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "log/mask.hpp"
#include "ocpp16/ocpp16_profiles/diagnostics_job.hpp"
#include "ocpp16/ocpp16_profiles/diagnostics_uploader.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/percent_encoding.hpp"
#include "toolbox/text.hpp"

namespace dcf::ocpp16 {

using ocpp::v16::DiagnosticsStatus;

namespace {

// A try that failed in a way that a later try may not meet: the server could not be reached,
// refused the log-in, answered with a transient error or broke the connection.
class FtpError : public dcf::ConnectionError {
 public:
  using dcf::ConnectionError::ConnectionError;
};

struct CurlEasyFree {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// `text` with its %XX escapes decoded; `part` names it in the error. The texts of errors never
// quote the location: it may hold a password.
std::string percent_decode(std::string_view text, const std::string& part) {
  std::optional<std::string> out = toolbox::percent_decode(text);
  if (!out) {
    throw dcf::ValueError("the location's " + part + " holds a malformed percent escape");
  }
  // A line break or NUL would end an FTP command early.
  if (std::any_of(out->begin(), out->end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    throw dcf::ValueError("the location's " + part + " holds control characters");
  }
  return *std::move(out);
}

bool is_host_name(std::string_view host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    return std::all_of(host.begin() + 1, host.end() - 1,
                       [](char c) { return is_hex_digit(c) || c == ':' || c == '.'; });
  }
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_' || c == '~';
  });
}

std::string masked(std::string text, const std::string& password) {
  if (password.empty()) {
    return text;
  }
  for (std::size_t at = text.find(password); at != std::string::npos;
       at = text.find(password, at + log::kSecretMask.size())) {
    text.replace(at, password.size(), log::kSecretMask);
  }
  return text;
}

// What one transfer's callbacks share.
struct Transfer {
  int fd = -1;
  int read_errno = 0;
  const toolbox::Event* stop = nullptr;
  std::string last_reply;  // the server's latest reply line
};

size_t read_piece(char* data, size_t size, size_t count, void* user) {
  Transfer& transfer = *static_cast<Transfer*>(user);
  for (;;) {
    const ssize_t n = ::read(transfer.fd, data, size * count);
    if (n >= 0) {
      return static_cast<size_t>(n);
    }
    if (errno != EINTR) {
      transfer.read_errno = errno;
      return CURL_READFUNC_ABORT;
    }
  }
}

// The FTP client hands every reply line of the server here.
size_t reply_line(char* data, size_t size, size_t count, void* user) {
  Transfer& transfer = *static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  transfer.last_reply.assign(line);
  return size * count;
}

int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const Transfer& transfer = *static_cast<const Transfer*>(user);
  return transfer.stop->is_set() ? 1 : 0;
}

}  // namespace

std::string FtpLocation::folder_text() const {
  if (folder.empty()) {
    return {};
  }
  std::string text;
  for (const std::string& segment : folder) {
    text += '/';
    text += segment;
  }
  return text + '/';
}

void DiagnosticsUploader::initialize() {
  static const CURLcode ready = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)ready;
}

FtpLocation DiagnosticsUploader::_parse_location() const {
  if (!_location) {
    throw dcf::ValueError("the request has no location");
  }
  const std::string_view text = *_location;
  const std::size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos || toolbox::lower(text.substr(0, scheme_end)) != "ftp") {
    throw dcf::ValueError("the location is no ftp:// address");
  }
  const std::string_view rest = text.substr(scheme_end + 3);
  const std::size_t path_start = std::min(rest.find('/'), rest.size());
  const std::string_view authority = rest.substr(0, path_start);
  const std::string_view path = rest.substr(path_start);

  FtpLocation location;
  std::string_view host_port = authority;
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view user_info = authority.substr(0, at);
    host_port = authority.substr(at + 1);
    const std::size_t colon = user_info.find(':');
    location.username = percent_decode(user_info.substr(0, colon), "user name");
    if (colon != std::string_view::npos) {
      location.password = percent_decode(user_info.substr(colon + 1), "password");
    }
  }
  std::size_t port_start = host_port.size();
  if (!host_port.empty() && host_port.front() == '[') {
    const std::size_t close = host_port.find(']');
    port_start = close == std::string_view::npos ? host_port.size() : close + 1;
  } else {
    port_start = std::min(host_port.find(':'), host_port.size());
  }
  location.hostname = std::string(host_port.substr(0, port_start));
  if (!is_host_name(location.hostname)) {
    throw dcf::ValueError("the location's host name is not valid");
  }
  const std::string_view port = host_port.substr(port_start);
  if (port.size() > 1) {
    const std::string_view digits = port.substr(1);
    if (port.front() != ':' || digits.size() > 5 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoi(std::string(digits)) < 1 || std::stoi(std::string(digits)) > 65535) {
      throw dcf::ValueError("the location's port is not valid");
    }
    location.port = std::stoi(std::string(digits));
  } else if (port.size() == 1 && port.front() != ':') {
    throw dcf::ValueError("the location's port is not valid");
  }
  for (std::size_t begin = 0; begin < path.size();) {
    const std::size_t end = std::min(path.find('/', begin), path.size());
    if (end > begin) {
      location.folder.push_back(percent_decode(path.substr(begin, end - begin), "folder"));
    }
    begin = end + 1;
  }
  return location;
}

DiagnosticsUploader::TryOutcome DiagnosticsUploader::_upload_diagnostics_to_ftp(
    const FtpLocation& location) {
  _job_log.info("_upload_diagnostics_to_ftp| hostname: " + location.hostname +
                ", username: " + location.username + ", folder: " + location.folder_text());
  Transfer transfer;
  transfer.stop = &_stop_event;
  transfer.fd = ::open(_settings.diagnostics_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (transfer.fd < 0) {
    throw FtpError(std::string("[Errno ") + std::to_string(errno) + "] " + std::strerror(errno) +
                   ": '" + _settings.diagnostics_file + "'");
  }
  struct FdClose {
    int fd;
    ~FdClose() { ::close(fd); }
  } closing{transfer.fd};
  struct stat file_stat {};
  if (::fstat(transfer.fd, &file_stat) != 0) {
    throw FtpError(std::string("cannot read the working file: ") + std::strerror(errno));
  }

  // The folder's segments and the name, each escaped, so that the server sees them as given.
  std::string url = "ftp://" + location.hostname + ":" + std::to_string(location.port) + "/";
  for (const std::string& segment : location.folder) {
    url += toolbox::percent_encode(segment) + "/";
  }
  url += toolbox::percent_encode(_file_name);

  const std::unique_ptr<CURL, CurlEasyFree> easy(curl_easy_init());
  if (!easy) {
    throw FtpError("cannot start a transfer");
  }
  CURL* e = easy.get();
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "ftp");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer);
  if (!location.username.empty()) {
    curl_easy_setopt(e, CURLOPT_USERNAME, location.username.c_str());
    curl_easy_setopt(e, CURLOPT_PASSWORD, location.password.c_str());
  }
  curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(e, CURLOPT_TRANSFERTEXT, 0L);  // image type: the bytes as they are
  curl_easy_setopt(e, CURLOPT_FTP_CREATE_MISSING_DIRS, static_cast<long>(CURLFTP_CREATE_DIR_RETRY));
  curl_easy_setopt(e, CURLOPT_READFUNCTION, read_piece);
  curl_easy_setopt(e, CURLOPT_READDATA, &transfer);
  curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(file_stat.st_size));
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, reply_line);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(_settings.connect_timeout.count()));
  const long stall = static_cast<long>(std::max<std::int64_t>(_settings.stall_timeout.count(), 1));
  curl_easy_setopt(e, CURLOPT_SERVER_RESPONSE_TIMEOUT, stall);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, stall);

  const CURLcode code = curl_easy_perform(e);
  if (code == CURLE_OK) {
    _send_diagnostics_status(DiagnosticsStatus::uploaded);
    return TryOutcome::stored;
  }
  _check_stop();
  long reply = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &reply);
  const std::string server = masked(transfer.last_reply, location.password);
  if (code != CURLE_LOGIN_DENIED && reply >= 500 && reply < 600) {
    // Logged in, and the server refuses the folder or the file for good.
    _job_log.error("_upload_diagnostics_to_ftp| error_perm: " + server);
    return TryOutcome::refused;
  }
  std::string why = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
  if (transfer.read_errno != 0) {
    why = std::string("cannot read the working file: ") + std::strerror(transfer.read_errno);
  }
  throw FtpError(masked(why, location.password) + (server.empty() ? "" : " (" + server + ")"));
}

void DiagnosticsUploader::_upload_diagnostics() {
  FtpLocation location;
  try {
    location = _parse_location();
  } catch (const std::exception& error) {
    _job_log.exception("_upload_diagnostics| general exception: " + std::string(error.what()));
    _send_diagnostics_status(DiagnosticsStatus::upload_failed);
    return;
  }
  // A negative interval counts as none; a pause is never longer than ten years.
  const auto interval = std::chrono::milliseconds(
      std::clamp<std::int64_t>(_retry_interval, 0, std::int64_t{10} * 365 * 24 * 3600) * 1000);
  for (std::int64_t attempt = 0; attempt <= _retries; ++attempt) {
    if (attempt > 0) {
      _pause(interval);
    }
    try {
      if (_upload_diagnostics_to_ftp(location) == TryOutcome::stored) {
        return;
      }
      break;  // refused for good: no further try
    } catch (const FtpError& error) {
      _job_log.exception("_upload_diagnostics| FTPError: " + std::string(error.what()));
    } catch (const std::exception& error) {
      _job_log.exception("_upload_diagnostics| general exception: " + std::string(error.what()));
    }
  }
  _send_diagnostics_status(DiagnosticsStatus::upload_failed);
}

}  // namespace dcf::ocpp16
