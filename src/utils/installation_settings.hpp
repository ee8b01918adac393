#pragma once

#include <string>
#include <string_view>

// The secrets of one installation (web session key, master password, default passwords),
// kept out of the program in an INI file readable by its owner only:
//
//   [INSTALLATION]
//   secret_key = ...
//   master_password = ...
//   default_user_pass = ...
//   default_access_point_pass = ...
//   update_public_key = ...        (optional: without it no update package is accepted)
//   autossh_known_hosts = ...      (optional: without it the reverse tunnel stays off)
//
// Values are taken literally ("%" has no special meaning). The file is
// <config_directory>/installation.cfg; the environment variable DCF_INSTALLATION_CFG, when set
// and not empty, names another file in its place (tests, development set-ups).
namespace dcf::utils {

inline constexpr const char* INSTALLATION_SETTINGS_ENV = "DCF_INSTALLATION_CFG";
inline constexpr std::string_view INSTALLATION_SECTION = "INSTALLATION";
inline constexpr std::string_view UPDATE_PUBLIC_KEY_OPTION = "update_public_key";
inline constexpr std::string_view AUTOSSH_KNOWN_HOSTS_OPTION = "autossh_known_hosts";

struct InstallationSettings {
  std::string secret_key;
  std::string master_password;
  std::string default_user_pass;
  std::string default_access_point_pass;
  // The Ed25519 public key (64 hexadecimal digits) that update packages must be signed for.
  std::string update_public_key;
  // Optional: the default MIFARE Classic sector key of the RFID card utility, six decimal bytes
  // separated by commas.
  std::string rfid_default_sector_key;
  // Optional: the reverse-tunnel server's host key(s), in the lines of ssh's known_hosts file
  // ("[host]:port key-type key"; more lines as continuation lines). The tunnel verifies its
  // server against them and does not start without them.
  std::string autossh_known_hosts;
};

// The settings file for this configuration folder (or the one DCF_INSTALLATION_CFG names).
std::string installation_settings_path(std::string_view config_directory);
// The same for the constant "config_directory" of the environment in force.
std::string installation_settings_path();

// The settings in the file. A file that cannot be opened gives empty texts, and so does an
// option it lacks; a malformed file throws a dcf::RuntimeError naming the file (and no line of
// it, as a line may hold a secret).
InstallationSettings read_installation_settings(const std::string& path);

// Refuses, with a dcf::RuntimeError naming the file, a settings file that is missing, not a
// regular file, readable or writable by group or others (mode 0600 or stricter is required),
// not owned by root when the program runs as root, unreadable, malformed, or lacking one of
// the four options.
void require_installation_settings(const std::string& path);

}  // namespace dcf::utils
