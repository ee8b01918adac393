#include "ocpp/json_equality.hpp"

namespace dcf::ocpp {

using toolbox::Json;

bool json_equal(const Json& a, const Json& b) {
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) {
      return false;
    }
    // Keys are unique in each object, so equal sizes and every key of a found in b suffice.
    for (const auto& [key, value] : a.items()) {
      const auto found = b.find(key);
      if (found == b.end() || !json_equal(value, *found)) {
        return false;
      }
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) {
      return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!json_equal(a[i], b[i])) {
        return false;
      }
    }
    return true;
  }
  if (a.is_boolean() != b.is_boolean()) {
    return false;
  }
  return a == b;
}

}  // namespace dcf::ocpp
