#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <system_error>

#include "toolbox/appupdater/app_updater.hpp"
#include "toolbox/misc/files.hpp"

namespace dcf::appupdater {

namespace fs = std::filesystem;

namespace {

// The last component of a link target written as text, after "." and ".." and repeated or
// trailing slashes are taken out.
std::string last_component(const fs::path& target) {
  const fs::path normal = target.lexically_normal();
  fs::path last;
  for (const fs::path& part : normal) {
    if (!part.empty() && part != "/") {
      last = part;
    }
  }
  return last.string();
}

// A fresh, empty folder "<dir>/<prefix>XXXXXX".
fs::path make_temporary_folder(const fs::path& dir, const std::string& prefix) {
  std::string pattern = (dir / (prefix + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    const int err = errno;
    throw OSError(err, "cannot make a folder in " + dir.string() + ": " + std::strerror(err));
  }
  return pattern;
}

}  // namespace

std::string AppUpdater::release_name(const std::string& version) const {
  std::string name = fs::path(_faxon_dir).filename().string();
  std::replace(name.begin(), name.end(), '_', '-');
  return name + "_v" + version;
}

void AppUpdater::_rename_faxon_zipfile(const std::string& file_path,
                                       const std::string& to_version) {
  fs::rename(file_path, fs::path(_zip_dir) / (release_name(to_version) + ".zip"));
}

void AppUpdater::require_link() const {
  if (!fs::is_symlink(fs::symlink_status(fs::path(_faxon_dir)))) {
    throw InstallError("'" + _faxon_dir + "' should be a symlink");
  }
}

void AppUpdater::switch_link(const fs::path& target) {
  const fs::path link(_faxon_dir);
  require_link();
  _logger.info("Recreating '" + _faxon_dir + "' pointing to '" + target.string() + "' ..");
  // A new link under a temporary name, renamed over the old one: there is always a link.
  const fs::path fresh = link.string() + ".new";
  fs::remove(fresh);
  fs::create_symlink(target, fresh);
  fs::rename(fresh, link);
}

void AppUpdater::_install(const std::string& file_path, const std::string& version) {
  install(PackageFile(file_path), version);
}

void AppUpdater::install(const PackageFile& package, const std::string& version) {
  _logger.info("Installing faxon ...");
  const fs::path base(_base_dir);
  const std::string name = release_name(version);
  const fs::path extraction_dir = base / name;
  require_link();
  const fs::path old_target = fs::read_symlink(_faxon_dir);
  const std::string old_app_path = last_component(old_target);
  _logger.info("extraction_dir='" + extraction_dir.string() + "', old_faxon_path='" + old_app_path +
               "'");
  // The running release, wherever the link leads.
  const fs::path running = fs::weakly_canonical(fs::path(_faxon_dir));
  if (running == fs::weakly_canonical(extraction_dir)) {
    throw InstallError("Package refused: release " + name + " is the running release");
  }
  fs::path staging;
  try {
    fs::remove_all(extraction_dir);
    staging = make_temporary_folder(base, "." + name + ".partial-");
    toolbox::extract_zip_with_permissions(package.archive(), staging);
    fs::rename(staging, extraction_dir);
    staging.clear();
    switch_link(extraction_dir);
  } catch (const std::exception&) {
    if (!staging.empty()) {
      std::error_code ignored;
      fs::remove_all(staging, ignored);
    }
    std::throw_with_nested(InstallError("Failed to install the update"));
  }
  if (fs::read_symlink(_faxon_dir) != extraction_dir) {
    return;
  }
  // Only a folder of the base folder that is neither the new release nor the package folder.
  std::error_code error;
  const fs::path old_dir = fs::weakly_canonical(base / old_target, error);
  const bool removable = !error && !old_app_path.empty() &&
                         old_dir.parent_path() == fs::weakly_canonical(base) &&
                         old_dir != fs::weakly_canonical(extraction_dir) &&
                         old_dir != fs::weakly_canonical(_zip_dir) && fs::is_directory(old_dir);
  if (removable) {
    _logger.info("Deleting old installation folder '" + old_app_path + "'");
    fs::remove_all(old_dir, error);
  }
}

}  // namespace dcf::appupdater
