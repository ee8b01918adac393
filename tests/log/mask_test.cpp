#include <gtest/gtest.h>

#include "log/mask.hpp"

namespace dcf::log {
namespace {

TEST(MaskSecrets, HidesSecretValuesAndKeepsTheRest) {
  struct Case {
    const char* text;
    const char* masked;
  };
  const Case cases[] = {
      {"HostName=hub.example.net;DeviceId=cp1;SharedAccessKey=AbC+/9==",
       "HostName=hub.example.net;DeviceId=cp1;SharedAccessKey=***"},
      {"ftp://user:s3cr3t@host/path", "ftp://user:***@host/path"},
      {"{'ssid': 'Home', 'password': 'hunter2'}", "{'ssid': 'Home', 'password': '***'}"},
      {R"({"master_password": "x y", "token": "abc"})",
       R"({"master_password": "***", "token": "***"})"},
      {"default_user_pass=1234 next", "default_user_pass=*** next"},
      {"Authorization token: Bearer", "Authorization token: ***"},
      {"set_log_level_cfg: {'default': 20}", "set_log_level_cfg: {'default': 20}"},
      {"Charging started on connector 1", "Charging started on connector 1"},
      // Names in any case, with and without a URL in the same text.
      {"API_KEY: abc, PassWord='x'", "API_KEY: ***, PassWord='***'"},
      {"https://u:pw@h/x?TOKEN=t1", "https://u:***@h/x?TOKEN=***"},
      {"https://h/data.xml?user=a", "https://h/data.xml?user=a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mask_secrets(c.text), c.masked) << c.text;
  }
}

}  // namespace
}  // namespace dcf::log
