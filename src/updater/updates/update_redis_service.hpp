#pragma once

#include <string_view>

#include "toolbox/errors.hpp"
#include "updater/update.hpp"

namespace dcf::morlan::updater {

// An installed file whose text differs from the shipped one: "'<installed>' does not match
// '<shipped>'".
class FileMissmatch : public dcf::Error {
 public:
  using dcf::Error::Error;
};

// Keeps the configuration files of the station's two Redis servers and their three units equal
// to the shipped ones. Every installed file must exist: a missing one fails the step (later
// names are not compared) and is never created. Replacing any file asks for a reboot, through
// which the servers come up with it.
class UpdateRedisService : public dcf::updater::Update {
 public:
  static constexpr std::string_view CONFIG_NAMES[] = {"redis_base.conf", "redis_persistent.conf",
                                                      "redis_volatile.conf"};
  static constexpr std::string_view UNIT_NAMES[] = {
      "redis-multi.target", "redis-persistent.service", "redis-volatile.service"};
  static constexpr const char* CONFIG_FOLDER = "/etc/redis";
  static constexpr const char* UNIT_FOLDER = "/etc/systemd/system";
  static constexpr const char* SHIPPED_CONFIG_FOLDER = "update_redis_service/conf";
  static constexpr const char* SHIPPED_UNIT_FOLDER = "update_redis_service/systemctl";

  explicit UpdateRedisService(dcf::updater::UpdateArgs args)
      : Update("UpdateRedisService", std::move(args)) {}

 protected:
  void _do() override;

 private:
  // FileMissmatch when the installed system file `installed` and the shipped file `shipped`
  // differ; a file that cannot be read or decoded throws its reader's error.
  void _compare_file(std::string_view installed, std::string_view shipped) const;
  void _check_config();
  void _check_systemctl();
  // Compares each name of `names` and replaces the installed files that differ, in order.
  template <size_t N>
  void _check(const std::string_view (&names)[N], std::string_view folder,
              std::string_view shipped_folder, bool warn);
};

}  // namespace dcf::morlan::updater
