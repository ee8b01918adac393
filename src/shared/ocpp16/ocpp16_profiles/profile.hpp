#pragma once

#include "config/handler.hpp"

namespace dcf::ocpp16 {

// The process's configuration store as a feature profile holds it. Every request gives the one
// instance of the process, so the handle asks for it where it is used: a profile made in a
// process whose store is not set up (a test of the OCPP client alone) is still made.
class ProcessConfigStore {
 public:
  config::ConfigHandler& get() const { return config::ConfigHandler::instance(); }
  config::ConfigHandler* operator->() const { return &get(); }
};

// The base of the OCPP feature profiles. Each profile class answers, without an instance, its
// OCPP name (`get_profile_kw`, the class's name) and whether it is offered (`is_implemented`,
// its `_IS_IMPLEMENTED`); the base answers neither.
class Profile {
 public:
  virtual ~Profile() = default;
  Profile(const Profile&) = delete;
  Profile& operator=(const Profile&) = delete;

 protected:
  Profile() = default;

  ProcessConfigStore _ch;
};

}  // namespace dcf::ocpp16
