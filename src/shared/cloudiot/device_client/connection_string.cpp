#include "cloudiot/device_client/connection_string.hpp"

#include "toolbox/errors.hpp"

namespace dcf::cloudiot::device_client {

namespace {

[[noreturn]] void refuse(const std::string& why) {
  throw ValueError("Invalid connection string: " + why);
}

}  // namespace

ConnectionString parse_connection_string(std::string_view text) {
  ConnectionString out;
  bool seen[3] = {false, false, false};
  std::size_t begin = 0;
  while (begin <= text.size()) {
    const std::size_t end = std::min(text.find(';', begin), text.size());
    const std::string_view part = text.substr(begin, end - begin);
    const std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      refuse("a part without '='");
    }
    const std::string_view name = part.substr(0, eq);
    const std::string_view value = part.substr(eq + 1);
    int field = -1;
    if (name == "HostName") {
      field = 0;
      out.host_name = value;
    } else if (name == "DeviceId") {
      field = 1;
      out.device_id = value;
    } else if (name == "SharedAccessKey") {
      field = 2;
      out.shared_access_key = value;
    } else {
      refuse("an unknown field");  // not named: a misplaced separator puts key text here
    }
    if (seen[field]) {
      refuse(std::string(name) + " given twice");
    }
    seen[field] = true;
    begin = end + 1;
  }
  for (int i = 0; i < 3; ++i) {
    if (!seen[i]) {
      refuse(std::string("no ") + (i == 0 ? "HostName" : i == 1 ? "DeviceId" : "SharedAccessKey"));
    }
  }
  return out;
}

}  // namespace dcf::cloudiot::device_client
