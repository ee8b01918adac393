#pragma once

#include "updater/update.hpp"

namespace dcf::morlan::updater {

// Keeps the application's own unit equal to the shipped one, installed unchanged. A board without
// it (a fresh one) gets it; an installed unit that cannot be read is logged and replaced.
// Installing asks for a reboot; the unit is never enabled, started or stopped here.
class UpdateFaxonService : public dcf::updater::Update {
 public:
  static constexpr const char* UNIT_PATH = "/etc/systemd/system/faxon.service";
  static constexpr const char* SHIPPED_UNIT = "update_faxon_service/faxon.service";

  explicit UpdateFaxonService(dcf::updater::UpdateArgs args)
      : Update("UpdateFaxonService", std::move(args)) {}

 protected:
  void _do() override;
};

}  // namespace dcf::morlan::updater
