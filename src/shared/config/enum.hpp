#pragma once

#include <array>
#include <string_view>

namespace dcf::config {

// The three kinds of property: user settings (persistent server), factory and board data read
// from the static file (volatile server, read-only), and run-time values shared between
// processes (volatile server, reset at every start).
enum class PtyType { CFG = 1, STATIC = 2, DYNAMIC = 3 };

// Every member, in declaration order.
inline constexpr std::array<PtyType, 3> PTY_TYPES = {PtyType::CFG, PtyType::STATIC,
                                                     PtyType::DYNAMIC};

// The printed form: "PtyType.CFG", "PtyType.STATIC", "PtyType.DYNAMIC".
constexpr std::string_view to_string(PtyType type) {
  switch (type) {
    case PtyType::CFG:
      return "PtyType.CFG";
    case PtyType::STATIC:
      return "PtyType.STATIC";
    case PtyType::DYNAMIC:
      return "PtyType.DYNAMIC";
  }
  return "PtyType.?";
}

}  // namespace dcf::config
