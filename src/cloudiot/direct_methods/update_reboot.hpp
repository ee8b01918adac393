#pragma once

#include "cloudiot/direct_method.hpp"

namespace dcf::morlan::cloudiot {

// "updateversion": installs the signed release package at "URL" through the application updater
// and answers when the update has ended; each of the updater's own errors is answered with its
// text and a status of its own. A missing or empty "URL" is refused before the updater is asked.
// It runs apart from the other commands, and a download under way ends when the link stops.
class UpdateVersionHandler : public dcf::cloudiot::DirectMethod {
 public:
  UpdateVersionHandler();
  bool runs_apart() const override { return true; }

 protected:
  toolbox::Json _execute(const toolbox::Json& payload, int connector_id) override;
};

// "reboot": files a reboot request "reboot_method_handler" two seconds ahead, with the reboot
// checks; an earlier waiting request keeps its time.
class RebootMethodHandler : public dcf::cloudiot::DirectMethod {
 public:
  RebootMethodHandler();

 protected:
  toolbox::Json _execute(const toolbox::Json& payload, int connector_id) override;
};

}  // namespace dcf::morlan::cloudiot
