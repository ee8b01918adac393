#include "config/property_table.hpp"

#include "toolbox/truthy.hpp"

namespace dcf::config {

const Json* find_entry(const Json& table, std::string_view section, std::string_view pty) {
  if (!table.is_object()) {
    return nullptr;
  }
  auto s = table.find(section);
  if (s == table.end() || !s->is_object()) {
    return nullptr;
  }
  auto e = s->find(pty);
  if (e == s->end() || e->is_null() || (e->is_object() && e->empty())) {
    return nullptr;
  }
  return &*e;
}

bool flag_is_set(const Json& entry, std::string_view key) {
  if (!entry.is_object()) {
    return false;
  }
  auto it = entry.find(key);
  if (it == entry.end()) {
    return false;
  }
  return toolbox::truthy(*it);
}

std::string conn_id_text(ConnId conn_id) {
  return conn_id ? std::to_string(*conn_id) : std::string("None");
}

}  // namespace dcf::config
