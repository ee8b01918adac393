#include "ocpp/frame_redaction.hpp"

#include <gtest/gtest.h>

#include <string>

#include "ocpp/messages.hpp"
#include "toolbox/repr.hpp"

namespace {

using namespace dcf::ocpp;

TEST(FrameRedaction, FrameTextsAsLogLinesShowThem) {
  struct Case {
    const char* what;
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"no secret: the text as it came", R"([2, "1", "Reset", {"type": "Hard"}])",
       R"([2, "1", "Reset", {"type": "Hard"}])"},
      {"a URL without password", R"([2,"1","GetLog",{"log":{"remoteLocation":"ftp://h/x"}}])",
       R"([2,"1","GetLog",{"log":{"remoteLocation":"ftp://h/x"}}])"},
      {"the key in any letter case, written again",
       R"([2, "1", "ChangeConfiguration", {"key": "AUTHORIZATIONKEY", "value": "abc"}])",
       R"([2,"1","ChangeConfiguration",{"key":"AUTHORIZATIONKEY","value":"***"}])"},
      {"another key keeps its value",
       R"([2,"1","ChangeConfiguration",{"key":"HeartbeatInterval","value":"60"}])",
       R"([2,"1","ChangeConfiguration",{"key":"HeartbeatInterval","value":"60"}])"},
      {"a value that is no text",
       R"([2,"1","ChangeConfiguration",{"key":"AuthorizationKey","value":4711}])",
       R"([2,"1","ChangeConfiguration",{"key":"AuthorizationKey","value":"***"}])"},
      {"a key written with escapes",
       R"([2,"1","ChangeConfiguration",{"key":"\u0041uthorizationKey","value":"abc"}])",
       R"([2,"1","ChangeConfiguration",{"key":"AuthorizationKey","value":"***"}])"},
      {"the key among others in an answer",
       R"([3,"1",{"configurationKey":[{"key":"AuthorizationKey","readonly":false,"value":"abc"},)"
       R"({"key":"X","readonly":true,"value":"xyz"}]}])",
       R"([3,"1",{"configurationKey":[{"key":"AuthorizationKey","readonly":false,"value":"***"},)"
       R"({"key":"X","readonly":true,"value":"xyz"}]}])"},
      {"a URL password, any field",
       R"([2,"1","UpdateFirmware",{"location":"https://u:p%40ss@fw.example.com/f.bin"}])",
       R"([2,"1","UpdateFirmware",{"location":"https://u:***@fw.example.com/f.bin"}])"},
      {"no JSON: masked by its text",
       R"([2,"1","GetLog",{"log":{"remoteLocation":"ftp:\/\/u:pw@h\/x"}, "key":"authorizationKey", "value": "abc")",
       R"([2,"1","GetLog",{"log":{"remoteLocation":"ftp://u:***@h/x"}, "key":"authorizationKey", "value": "***")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(redact_frame_text(c.text), c.shown) << c.what;
  }
}

// A failure's description quotes the frame in the writer's form and in the printed forms, one
// inside the other; the secret is masked in each.
TEST(FrameRedaction, SecretsInTextFormsAndDescriptions) {
  const Json payload = {{"key", "AuthorizationKey"}, {"value", "it's \"é\" \\"}};
  const Call call{"1", "ChangeConfiguration", payload};
  const FrameSecrets secrets(Json::array({call.unique_id, call.action, call.payload}));
  const std::string frame = call.to_json();
  const Json details = {{"cause", "Payload '" + dcf::toolbox::py_str(payload) + "' is not valid"},
                        {"ocpp_message", frame}};
  for (const std::string& text : {frame, call.repr(), dcf::toolbox::py_str(details),
                                  dcf::toolbox::dump_json_compact(details)}) {
    const std::string masked = secrets.mask(text);
    EXPECT_EQ(masked.find("it's"), std::string::npos) << masked;
    EXPECT_NE(masked.find("***"), std::string::npos) << masked;
    EXPECT_NE(masked.find("AuthorizationKey"), std::string::npos) << masked;
  }
  EXPECT_TRUE(FrameSecrets(Json::array({"1", "Reset", {{"type", "Hard"}}})).empty());
}

}  // namespace
