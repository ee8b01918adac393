/*
 * Turns a reset type into fixed text, by switches without a default.
 */
#include "src/evse/reset_type.hpp"

namespace dcf::evse {

const char* reset_type_value(ResetType type) {
  switch (type) {
    case ResetType::HARD:
      return "Hard";
    case ResetType::SOFT:
      return "Soft";
  }
  // Only a value cast from outside the enumerators gets here.
  return "";
}

std::string reset_type_name(ResetType type) {
  switch (type) {
    case ResetType::HARD:
      return "ResetType.HARD";
    case ResetType::SOFT:
      return "ResetType.SOFT";
  }
  return std::to_string(static_cast<int>(type));
}

}  // namespace dcf::evse
