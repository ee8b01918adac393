#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "log/logger.hpp"
#include "toolbox/appupdater/errors.hpp"
#include "toolbox/appupdater/package_file.hpp"
#include "toolbox/event.hpp"
#include "toolbox/singleton.hpp"
#include "toolbox/versionmanager/version_manager.hpp"

namespace dcf::appupdater {

// One update: a package named by `url` (http, https or ftp) or lying at `zip_file`; `url` wins
// when both are given; an empty text counts as absent.
struct UpdateRequest {
  std::string url;
  std::string zip_file;
  std::function<void()> notify_download_completed_cb;
  // When not -1: an open descriptor of the package at `zip_file`. The update reads through it
  // and never opens the path, so a file put under that name meanwhile is never read. The caller
  // keeps and closes it.
  int zip_fd = -1;
  // When set, a download under way is cancelled (DownloadError, no partial file left): the
  // caller's stop.
  const toolbox::Event* stop = nullptr;
};

// The bounds of a download: the whole transfer, and the slowest pace kept up for long.
struct DownloadLimits {
  std::chrono::seconds deadline{30 * 60};
  long low_speed_bytes_per_s = 1024;
  std::chrono::seconds low_speed_time{30};
};

// Installs a new release of the application from a signed zip package and requests the reboot
// that starts it. Releases lie in the base folder, each in "<link name, _ as ->_v<version>"; the
// application link points at the running one; packages are downloaded into the package folder.
// One instance per process (a forked child starts with a copy); one update at a time in the
// whole station, whatever process runs it.
class AppUpdater : public toolbox::Singleton<AppUpdater> {
 public:
  static constexpr std::string_view _version_pattern =
      R"((dc-)?faxon_v(\d+\.\d+\.\d+(?:\.\d+)?(?:-[\w]+)?)\.zip)";
  static constexpr std::string_view _version_file_name = "VERSION";
  // Beside the releases: the lock file of the station-wide update lock.
  static constexpr std::string_view LOCK_FILE_NAME = ".dc_faxon_update.lock";
  // The refusal of an update without a package.
  static constexpr std::string_view NO_PACKAGE = "Either url or zip_file must be provided.";

  // Class-wide: the public key (64 hexadecimal digits) that every package's signature must
  // verify with; without one every package is refused.
  static void set_public_key(std::string public_key_hex);
  // Class-wide: a file of trusted certificate authorities for https; empty (the default) takes
  // the system's store.
  static void set_ca_file(std::string ca_file);
  // Class-wide: the bounds of every download from now on (a transfer beyond them ends with
  // dcf::TimeoutError and leaves no partial file).
  static void set_download_limits(const DownloadLimits& limits);

  // The three folders; nothing is checked or touched on disk. Also sets up the transfer library
  // of the process (call it before threads start).
  void initialize(std::string base_dir, std::string faxon_dir, std::string zip_dir);
  bool is_updating() const;

  // Downloads or takes the package, checks its signature and version, installs it, reads the
  // running version again and requests the reboot "update". Refusals: dcf::RuntimeError before
  // initialize, UpdateInProgress, RebootInProgress, dcf::ValueError without url and zip_file.
  void update(const UpdateRequest& request);

  // --- the steps ---

  // The package path in the package folder. DownloadError for a scheme other than http, https
  // and ftp or a URL without a file name, before the package folder is touched.
  std::string _download_file(const std::string& url);
  void _clean_up();
  void _download_http(const std::string& url, const std::string& file_path);
  void _download_ftp(const std::string& url, const std::string& file_path);
  // The stripped text of the "VERSION" entry; none (with a warning) when it cannot be read or
  // holds more than MAX_VERSION_BYTES.
  std::optional<std::string> _get_version_from_zip(const std::string& file_path);
  // False (with an error line) for a lower major version or the running version;
  // VersionPatternError for a text that is no version.
  bool _can_update_to_version(const std::string& version);
  void _rename_faxon_zipfile(const std::string& file_path, const std::string& to_version);
  // Unpacks into "<base>/<release name>" through a temporary folder and switches the link in one
  // rename; InstallError on failure, the old link and release left working.
  void _install(const std::string& file_path, const std::string& version);

  // The callback of the last update that passed the refusals.
  std::function<void()> notify_download_completed_cb;

 private:
  friend class toolbox::Singleton<AppUpdater>;
  AppUpdater();

  // The steps on a package opened once (update() opens it before the signature check).
  std::optional<std::string> version_of(const PackageFile& package);
  void install(const PackageFile& package, const std::string& version);
  // Removes the package folder's other packages: it keeps only the one just installed.
  void _keep_only_package(const std::string& installed) const;

  std::string release_name(const std::string& version) const;
  // InstallError "'<application folder>' should be a symlink" unless it is one.
  void require_link() const;
  void switch_link(const std::filesystem::path& target);

  inline static std::string _public_key;  // written before any update
  inline static std::string _ca_file;     // written before any update
  inline static DownloadLimits _limits;   // written before any update

  log::Logger& _logger;
  toolbox::VersionManager& _version_manager;
  std::string _base_dir;
  std::string _faxon_dir;
  std::string _zip_dir;
  // The stop of the update under way (only one runs at a time).
  const toolbox::Event* _download_stop = nullptr;
  mutable std::mutex _mutex;  // guards _is_updating
  bool _is_updating = false;
};

// The URL with the password of its user information replaced by the log facility's mask.
std::string masked_url(std::string_view url);

}  // namespace dcf::appupdater
