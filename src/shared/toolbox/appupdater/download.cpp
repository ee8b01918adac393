#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "toolbox/appupdater/app_updater.hpp"
#include "toolbox/text.hpp"

namespace dcf::appupdater {

namespace fs = std::filesystem;

namespace {

constexpr long CONNECT_TIMEOUT_SECONDS = 20;
constexpr long PIECE_BYTES = 8192;
constexpr const char* CANCELLED = "Failed to download zip package. The download was cancelled";

struct CurlFree {
  void operator()(char* text) const { curl_free(text); }
};
struct CurlUrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlEasyFree {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using CurlText = std::unique_ptr<char, CurlFree>;

// The parts of a URL that the download uses; the text stays as written (no decoding).
struct UrlParts {
  std::string scheme;  // lower case
  std::string host;
  std::string path;
  std::string url;  // re-assembled
  std::unique_ptr<CURLU, CurlUrlFree> handle;
};

std::string part(CURLU* url, CURLUPart which) {
  char* text = nullptr;
  if (curl_url_get(url, which, &text, 0) != CURLUE_OK || text == nullptr) {
    return {};
  }
  return CurlText(text).get();
}

UrlParts parse_url(const std::string& text) {
  UrlParts parts;
  parts.handle.reset(curl_url());
  if (!parts.handle || curl_url_set(parts.handle.get(), CURLUPART_URL, text.c_str(),
                                    CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    throw DownloadError("Failed to download zip package. Invalid URL: " + masked_url(text));
  }
  parts.scheme = toolbox::lower(part(parts.handle.get(), CURLUPART_SCHEME));
  parts.host = part(parts.handle.get(), CURLUPART_HOST);
  parts.path = part(parts.handle.get(), CURLUPART_PATH);
  parts.url = part(parts.handle.get(), CURLUPART_URL);
  return parts;
}

// Writes the body of a transfer into the package file, opened on the first piece of an
// accepted answer; remembers why writing stopped.
struct Sink {
  CURL* easy = nullptr;
  const toolbox::Event* stop = nullptr;
  fs::path file_path;
  bool check_status = false;  // HTTP: only a 200 answer is written
  long refused_status = 0;
  int fd = -1;
  int write_errno = 0;

  bool open_file() {
    std::error_code error;
    fs::create_directories(file_path.parent_path(), error);
    if (error) {
      write_errno = error.value();
      return false;
    }
    fd = ::open(file_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      write_errno = errno;
      return false;
    }
    return true;
  }
  ~Sink() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
};

size_t write_piece(char* data, size_t size, size_t count, void* user) {
  Sink& sink = *static_cast<Sink*>(user);
  const size_t bytes = size * count;
  if (sink.fd < 0) {
    if (sink.check_status) {
      long status = 0;
      curl_easy_getinfo(sink.easy, CURLINFO_RESPONSE_CODE, &status);
      if (status != 200) {
        sink.refused_status = status;
        return CURL_WRITEFUNC_ERROR;
      }
    }
    if (!sink.open_file()) {
      return CURL_WRITEFUNC_ERROR;
    }
  }
  for (size_t done = 0; done < bytes;) {
    const ssize_t n = ::write(sink.fd, data + done, bytes - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      sink.write_errno = errno;
      return CURL_WRITEFUNC_ERROR;
    }
    done += static_cast<size_t>(n);
  }
  return bytes;
}

// Called by the transfer library at least once a second, data or not: ends the transfer once the
// caller's stop is set.
int keep_going(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const Sink& sink = *static_cast<const Sink*>(user);
  return sink.stop != nullptr && sink.stop->is_set() ? 1 : 0;
}

// A transfer with the common settings; `protocols` limits the first request and redirects.
std::unique_ptr<CURL, CurlEasyFree> make_transfer(const std::string& url, Sink& sink,
                                                  const DownloadLimits& limits,
                                                  char* error_buffer) {
  std::unique_ptr<CURL, CurlEasyFree> easy(curl_easy_init());
  if (!easy) {
    throw RuntimeError("cannot start a transfer");
  }
  CURL* e = easy.get();
  sink.easy = e;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, CONNECT_TIMEOUT_SECONDS);
  // A stalled or trickling server ends the transfer, and so does the whole taking too long.
  curl_easy_setopt(e, CURLOPT_TIMEOUT, static_cast<long>(limits.deadline.count()));
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes_per_s);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.low_speed_time.count()));
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, keep_going);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &sink);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, PIECE_BYTES);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, write_piece);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  return easy;
}

std::string curl_text(CURLcode code, const char* buffer) {
  return buffer[0] != '\0' ? std::string(buffer) : std::string(curl_easy_strerror(code));
}

}  // namespace

std::string AppUpdater::_download_file(const std::string& url) {
  const UrlParts parts = parse_url(url);
  const size_t slash = parts.path.rfind('/');
  const std::string filename =
      slash == std::string::npos ? parts.path : parts.path.substr(slash + 1);
  const std::string file_path = (fs::path(_zip_dir) / filename).string();
  // The six parts of the URL; the network location without the password.
  CURLU* handle = parts.handle.get();
  const std::string user = part(handle, CURLUPART_USER);
  const std::string port = part(handle, CURLUPART_PORT);
  const std::string netloc =
      (user.empty() ? "" : user + "@") + parts.host + (port.empty() ? "" : ":" + port);
  _logger.debug("update| parsed_url: (scheme='" + parts.scheme + "', netloc='" + netloc +
                "', path='" + parts.path + "', params='', query='" + part(handle, CURLUPART_QUERY) +
                "', fragment='" + part(handle, CURLUPART_FRAGMENT) + "') - filename: " + filename +
                " - file_path: " + file_path);
  if (parts.scheme == "sftp") {
    throw DownloadError("Failed to download zip package. sftp URLs are not supported");
  }
  if (parts.scheme != "http" && parts.scheme != "https" && parts.scheme != "ftp") {
    throw DownloadError("Failed to download zip package. Unsupported URL scheme: " + parts.scheme);
  }
  if (filename.empty() || filename == "." || filename == "..") {
    throw DownloadError("Failed to download zip package. The URL names no file: " +
                        masked_url(url));
  }
  _clean_up();
  try {
    if (parts.scheme == "ftp") {
      _download_ftp(url, file_path);
    } else {
      _download_http(parts.url, file_path);
    }
  } catch (...) {
    // Nothing half-done stays: a cancelled, timed-out or broken transfer leaves no package.
    std::error_code error;
    fs::remove(file_path, error);
    throw;
  }
  _logger.debug("update| download ok, notifying");
  if (notify_download_completed_cb) {
    notify_download_completed_cb();
  }
  return file_path;
}

void AppUpdater::_clean_up() {
  const fs::path dir(_zip_dir);
  std::error_code error;
  if (!fs::exists(fs::symlink_status(dir))) {
    error = std::make_error_code(std::errc::no_such_file_or_directory);
  } else {
    fs::remove_all(dir, error);
  }
  if (error) {
    _logger.warning("Failed to delete directory " + _zip_dir + ". [Errno " +
                    std::to_string(error.value()) + "] " + error.message() + ": '" + _zip_dir +
                    "'");
  }
}

void AppUpdater::_download_http(const std::string& url, const std::string& file_path) {
  Sink sink;
  sink.stop = _download_stop;
  sink.file_path = file_path;
  sink.check_status = true;
  char error_buffer[CURL_ERROR_SIZE] = {};
  auto easy = make_transfer(url, sink, _limits, error_buffer);
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  if (!_ca_file.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, _ca_file.c_str());
  }
  const CURLcode code = curl_easy_perform(e);
  long status = sink.refused_status;
  if (status == 0) {
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  }
  if (sink.refused_status != 0 || (code == CURLE_OK && status != 200)) {
    throw DownloadError("Failed to download zip package. Status code: " + std::to_string(status));
  }
  if (sink.write_errno == ENOSPC) {
    ::close(sink.fd);
    sink.fd = -1;
    std::error_code error;
    if (fs::exists(file_path) && !fs::remove(file_path, error)) {
      _logger.warning("Failed to remove partially downloaded file: " + file_path + ". " +
                      error.message());
    }
    throw DiskSpaceError("Not enough space on disk to save file.");
  }
  if (sink.write_errno != 0) {
    throw OSError(sink.write_errno, "[Errno " + std::to_string(sink.write_errno) + "] " +
                                        std::strerror(sink.write_errno) + ": '" + file_path + "'");
  }
  if (code == CURLE_ABORTED_BY_CALLBACK) {
    throw DownloadError(CANCELLED);
  }
  if (code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_TOO_MANY_REDIRECTS) {
    throw DownloadError("Failed to download zip package. " + curl_text(code, error_buffer));
  }
  if (code == CURLE_OPERATION_TIMEDOUT) {
    throw TimeoutError(curl_text(code, error_buffer));
  }
  if (code != CURLE_OK) {
    throw ConnectionError(curl_text(code, error_buffer));
  }
  // An empty body still gives a file.
  if (sink.fd < 0 && !sink.open_file()) {
    throw OSError(sink.write_errno, "[Errno " + std::to_string(sink.write_errno) + "] " +
                                        std::strerror(sink.write_errno) + ": '" + file_path + "'");
  }
}

void AppUpdater::_download_ftp(const std::string& url, const std::string& file_path) {
  UrlParts parts = parse_url(url);
  // The file relative to the login folder: every leading "/" goes.
  const size_t first = parts.path.find_first_not_of('/');
  const std::string relative = first == std::string::npos ? "" : parts.path.substr(first);
  curl_url_set(parts.handle.get(), CURLUPART_PATH, ("/" + relative).c_str(), 0);
  curl_url_set(parts.handle.get(), CURLUPART_QUERY, nullptr, 0);
  curl_url_set(parts.handle.get(), CURLUPART_FRAGMENT, nullptr, 0);
  const std::string ftp_url = part(parts.handle.get(), CURLUPART_URL);
  Sink sink;
  sink.stop = _download_stop;
  sink.file_path = file_path;
  char error_buffer[CURL_ERROR_SIZE] = {};
  auto easy = make_transfer(ftp_url, sink, _limits, error_buffer);
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "ftp");
  curl_easy_setopt(e, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_NOCWD));
  curl_easy_setopt(e, CURLOPT_TRANSFERTEXT, 0L);
  const CURLcode code = curl_easy_perform(e);
  switch (code) {
    case CURLE_OK:
      break;
    case CURLE_ABORTED_BY_CALLBACK:
      throw DownloadError(CANCELLED);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_LOGIN_DENIED:
    case CURLE_WEIRD_SERVER_REPLY:
      throw ConnectionError(curl_text(code, error_buffer));
    default: {
      std::string why = curl_text(code, error_buffer);
      if (sink.write_errno != 0) {
        why = "[Errno " + std::to_string(sink.write_errno) + "] " +
              std::strerror(sink.write_errno) + ": '" + file_path + "'";
      }
      throw DownloadError("Failed to download zip package. " + why);
    }
  }
  if (sink.fd < 0 && !sink.open_file()) {
    throw DownloadError("Failed to download zip package. " +
                        std::string(std::strerror(sink.write_errno)));
  }
}

}  // namespace dcf::appupdater
