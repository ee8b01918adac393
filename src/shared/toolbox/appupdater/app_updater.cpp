#include "toolbox/appupdater/app_updater.hpp"

#include <curl/curl.h>

#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include "log/log_handler.hpp"
#include "log/mask.hpp"
#include "system/reboot.hpp"
#include "toolbox/appupdater/package_file.hpp"
#include "toolbox/appupdater/package_signature.hpp"
#include "toolbox/appupdater/update_lock.hpp"
#include "toolbox/text.hpp"
#include "toolbox/utf8.hpp"

namespace dcf::appupdater {

namespace {

// Lowers the updating flag when the update ends, however it ends.
class UpdatingFlag {
 public:
  UpdatingFlag(std::mutex& mutex, bool& flag) : _mutex(mutex), _flag(flag) {}
  ~UpdatingFlag() {
    std::lock_guard guard(_mutex);
    _flag = false;
  }
  UpdatingFlag(const UpdatingFlag&) = delete;
  UpdatingFlag& operator=(const UpdatingFlag&) = delete;

 private:
  std::mutex& _mutex;
  bool& _flag;
};

// Decimal digit texts compared as numbers of any length.
int compare_numbers(std::string_view a, std::string_view b) {
  const auto digits = [](std::string_view text) {
    const size_t first = text.find_first_not_of('0');
    return first == std::string_view::npos ? std::string_view() : text.substr(first);
  };
  a = digits(a);
  b = digits(b);
  if (a.size() != b.size()) {
    return a.size() < b.size() ? -1 : 1;
  }
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

}  // namespace

std::string masked_url(std::string_view url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) {
    return std::string(url);
  }
  const size_t authority = scheme_end + 3;
  const size_t authority_end = url.find_first_of("/?#", authority);
  const std::string_view netloc = url.substr(authority, authority_end - authority);
  const size_t at = netloc.rfind('@');
  if (at == std::string_view::npos) {
    return std::string(url);
  }
  const size_t colon = netloc.find(':');
  if (colon == std::string_view::npos || colon > at) {
    return std::string(url);
  }
  std::string masked(url.substr(0, authority + colon + 1));
  masked += log::kSecretMask;
  masked += url.substr(authority + at);
  return masked;
}

void AppUpdater::set_public_key(std::string public_key_hex) {
  _public_key = std::move(public_key_hex);
}

void AppUpdater::set_download_limits(const DownloadLimits& limits) {
  _limits = limits;
}

void AppUpdater::set_ca_file(std::string ca_file) {
  _ca_file = std::move(ca_file);
}

AppUpdater::AppUpdater()
    : _logger(log::LogHandler::instance().get_logger("AppUpdater")),
      _version_manager(toolbox::VersionManager::instance()) {}

void AppUpdater::initialize(std::string base_dir, std::string faxon_dir, std::string zip_dir) {
  static const bool curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)curl_ready;
  _base_dir = std::move(base_dir);
  _faxon_dir = std::move(faxon_dir);
  _zip_dir = std::move(zip_dir);
}

bool AppUpdater::is_updating() const {
  std::lock_guard guard(_mutex);
  return _is_updating;
}

void AppUpdater::update(const UpdateRequest& request) {
  _logger.critical("update| url: " +
                   (request.url.empty() ? std::string("None") : masked_url(request.url)));
  if (_base_dir.empty() || _faxon_dir.empty() || _zip_dir.empty()) {
    throw RuntimeError(
        "AppUpdater has not been initialized properly. Please call initialize() first.");
  }
  _logger.debug("update| dir_check_ok");
  {
    std::lock_guard guard(_mutex);
    if (_is_updating) {
      throw UpdateInProgress("Update is ongoing.");
    }
    _is_updating = true;
  }
  UpdatingFlag flag(_mutex, _is_updating);
  // Every process's update takes this lock, so two processes never switch the link together.
  UpdateLock station_lock(std::filesystem::path(_base_dir) / LOCK_FILE_NAME);
  if (!station_lock.held()) {
    throw UpdateInProgress("Update is ongoing.");
  }
  _logger.debug("update| is_updating_check_ok");
  system::Reboot& reboot = system::Reboot::instance();
  if (reboot.reboot_in_progress()) {
    throw RebootInProgress("Can not update while reboot is in progress. ");
  }
  _logger.debug("update| reboot check ok");
  notify_download_completed_cb = request.notify_download_completed_cb;

  std::string file_path;
  if (!request.url.empty()) {
    _download_stop = request.stop;
    try {
      file_path = _download_file(request.url);
    } catch (...) {
      _download_stop = nullptr;
      throw;
    }
    _download_stop = nullptr;
  } else if (!request.zip_file.empty()) {
    file_path = request.zip_file;
  } else {
    throw ValueError(std::string(NO_PACKAGE));
  }
  // Opened once: what is checked is what is installed, whatever happens to the path meanwhile.
  const bool given_open = request.url.empty() && request.zip_fd >= 0;
  const PackageFile package =
      given_open ? PackageFile(file_path, request.zip_fd) : PackageFile(file_path);
  verify_package(package, _public_key);
  _logger.debug("update| checking version");
  const std::optional<std::string> version = version_of(package);
  if (!version || version->empty()) {
    throw InstallError("Package refused: it has no readable VERSION entry");
  }
  if (!_can_update_to_version(*version)) {
    throw VersionError("Cannot update to version " + *version);
  }
  install(package, *version);
  _keep_only_package(file_path);
  _version_manager.initialize();
  reboot.schedule_reboot({.reason = "update"});
}

void AppUpdater::_keep_only_package(const std::string& installed) const {
  // Hidden entries (the uploads arriving, files being written) and folders stay.
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path kept(installed);
  for (const fs::directory_entry& entry : fs::directory_iterator(_zip_dir, error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.front() == '.' || entry.path() == kept ||
        fs::equivalent(entry.path(), kept, error) || error || entry.is_symlink(error) ||
        !entry.is_regular_file(error)) {
      continue;
    }
    _logger.info("Removing the earlier package " + entry.path().string());
    fs::remove(entry.path(), error);
  }
}

std::optional<std::string> AppUpdater::_get_version_from_zip(const std::string& file_path) {
  try {
    return version_of(PackageFile(file_path));
  } catch (const InstallError& e) {
    _logger.warning("Failed to read version file from zip file " + file_path + ". " + e.what());
    return std::nullopt;
  }
}

std::optional<std::string> AppUpdater::version_of(const PackageFile& package) {
  std::string text;
  try {
    text = package.read_entry(_version_file_name, MAX_VERSION_BYTES);
  } catch (const ValueError& e) {
    _logger.warning("Failed to read version file from zip file " + package.path().string() + ". " +
                    e.what());
    return std::nullopt;
  }
  for (size_t pos = 0; pos < text.size();) {
    const char* reason = nullptr;
    if (toolbox::utf8::decode(text, pos, &reason) == toolbox::utf8::INVALID) {
      _logger.warning("Failed to read version file from zip file " + package.path().string() +
                      ". 'utf-8' codec can't decode the entry: " + reason);
      return std::nullopt;
    }
  }
  return std::string(toolbox::strip(text));
}

bool AppUpdater::_can_update_to_version(const std::string& version) {
  const auto parsed = toolbox::VersionManager::get_version_from_string(version);
  if (!parsed) {
    throw VersionPatternError("Invalid version " + version);
  }
  const std::string running_major = _version_manager.major();
  if (compare_numbers(parsed->major, running_major) < 0) {
    _logger.error("Can not downgrade from major version " + running_major + " to " + parsed->major);
    return false;
  }
  if (version == _version_manager.version()) {
    _logger.error("Can not update to the same version");
    return false;
  }
  return true;
}

}  // namespace dcf::appupdater
