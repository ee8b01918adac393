/*
 * Locates the installation settings file, reads its options, and separately checks that the file
 * meets the requirements for use. Reading is lenient and leaves absent values empty, while the
 * check throws at the first requirement not met. The check hands back no values, so a caller that
 * wants them reads the file in a separate call. Both parse through one helper and so report
 * malformed text alike.
 */
#include "src/utils/installation_settings.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "src/utils/constants.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/ini_reader.hpp"

namespace dcf::utils {
namespace {

// Both the reader and the check walk this list. A name added here also needs its own branch in
// field(), whose last return takes whatever the tests above it did not match.
constexpr std::array<std::string_view, 4> OPTIONS = {
    "secret_key", "master_password", "default_user_pass", "default_access_point_pass"};

std::string& field(InstallationSettings& settings, std::string_view option) {
  if (option == "secret_key") {
    return settings.secret_key;
  }
  if (option == "master_password") {
    return settings.master_password;
  }
  if (option == "default_user_pass") {
    return settings.default_user_pass;
  }
  return settings.default_access_point_pass;
}

// Being noreturn lets read_file end its catch block without a return value.
[[noreturn]] void refuse(const std::string& path, const std::string& why) {
  throw dcf::RuntimeError("Installation settings file " + path + " " + why);
}

// Reads the file into the reader. The reader's own errors quote the offending line, which may
// hold a secret: they are replaced by one that names the file only.
bool read_file(toolbox::IniReader& reader, const std::string& path) {
  try {
    return reader.read(path);
  } catch (const dcf::Error&) {
    refuse(path, "is malformed: it must be an INI file with a section [" +
                     std::string(INSTALLATION_SECTION) + "]");
  }
}

}  // namespace

std::string installation_settings_path(std::string_view config_directory) {
  const char* override_path = std::getenv(INSTALLATION_SETTINGS_ENV);
  if (override_path != nullptr && *override_path != '\0') {
    return override_path;
  }
  std::string path(config_directory);
  path += "/installation.cfg";
  return path;
}

// This form needs the constants table, which itself takes secrets from the settings file. Code
// that builds the table has to pass the folder instead, or it would ask for the table while
// building it.
std::string installation_settings_path() {
  return installation_settings_path(get_constant("config_directory").get<std::string>());
}

InstallationSettings read_installation_settings(const std::string& path) {
  toolbox::IniReader reader({.interpolation = false});
  InstallationSettings settings;
  if (!read_file(reader, path) || !reader.has_section(INSTALLATION_SECTION)) {
    return settings;
  }
  for (std::string_view option : OPTIONS) {
    if (reader.has_option(INSTALLATION_SECTION, option)) {
      field(settings, option) = reader.get(INSTALLATION_SECTION, option);
    }
  }
  // The optional settings stay out of OPTIONS, because the check below refuses a file that lacks a
  // name listed there.
  if (reader.has_option(INSTALLATION_SECTION, UPDATE_PUBLIC_KEY_OPTION)) {
    settings.update_public_key = reader.get(INSTALLATION_SECTION, UPDATE_PUBLIC_KEY_OPTION);
  }
  if (reader.has_option(INSTALLATION_SECTION, "rfid_default_sector_key")) {
    settings.rfid_default_sector_key = reader.get(INSTALLATION_SECTION, "rfid_default_sector_key");
  }
  if (reader.has_option(INSTALLATION_SECTION, AUTOSSH_KNOWN_HOSTS_OPTION)) {
    settings.autossh_known_hosts = reader.get(INSTALLATION_SECTION, AUTOSSH_KNOWN_HOSTS_OPTION);
  }
  return settings;
}

void require_installation_settings(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so the type, mode and owner tested below are those of the target.
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      refuse(path, "is missing");
    }
    refuse(path, std::string("cannot be checked: ") + std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) {
    refuse(path, "is not a regular file");
  }
  // 077 selects the group and other bits: 0640 leaves 040 and is refused, while 0600 and 0400
  // leave 0 and pass.
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    // 07777 drops the file type bits, so a regular file's 0100640 prints as 0640.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    refuse(path, std::string("is open to group or others (mode ") + mode +
                     "); its mode must be 0600 or stricter");
  }
  if (::geteuid() == 0 && st.st_uid != 0) {
    refuse(path, "must be owned by root");
  }
  toolbox::IniReader reader({.interpolation = false});
  // stat needs no read permission on the file itself, so one that passed the tests above can still
  // fail to open here.
  if (!read_file(reader, path)) {
    refuse(path, "cannot be read");
  }
  for (std::string_view option : OPTIONS) {
    // The section is tested inside the loop, so a file without it is reported as lacking the first
    // option, secret_key.
    if (!reader.has_section(INSTALLATION_SECTION) ||
        !reader.has_option(INSTALLATION_SECTION, option)) {
      refuse(path, "lacks option " + std::string(option) + " in section [" +
                       std::string(INSTALLATION_SECTION) + "]");
    }
  }
}

}  // namespace dcf::utils
