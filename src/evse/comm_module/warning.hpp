#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "toolbox/errors.hpp"

namespace dcf::evse::comm_module {

// The communication module refused a command or answered in a way the driver cannot use. what()
// is the driver's text; a refusal also names the request's module id and sub id and the status
// code the module returned.
class Warning : public dcf::Error {
 public:
  struct Refusal {
    std::uint8_t mod_id;
    std::uint8_t sub_id;
    std::uint8_t code;
  };

  explicit Warning(const std::string& text) : Error(text) {}
  Warning(const std::string& text, Refusal refusal) : Error(text), _refusal(refusal) {}

  const std::optional<Refusal>& refusal() const { return _refusal; }

 private:
  std::optional<Refusal> _refusal;
};

}  // namespace dcf::evse::comm_module
