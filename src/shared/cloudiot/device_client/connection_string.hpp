#pragma once

#include <string>
#include <string_view>

namespace dcf::cloudiot::device_client {

// The three fields of "HostName=<host>;DeviceId=<device id>;SharedAccessKey=<key>".
struct ConnectionString {
  std::string host_name;
  std::string device_id;
  std::string shared_access_key;

  // Whether every field has a value: a client without one cannot connect.
  bool complete() const {
    return !host_name.empty() && !device_id.empty() && !shared_access_key.empty();
  }
};

// Reads the fields, each once, in any order; an empty value is allowed. dcf::ValueError
// "Invalid connection string: <why>" for anything else (a part without "=", an unknown, repeated or
// missing field). The text never quotes a value, as the key is secret.
ConnectionString parse_connection_string(std::string_view text);

}  // namespace dcf::cloudiot::device_client
