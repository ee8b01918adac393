#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "toolbox/json.hpp"
#include "webserver/types.hpp"

namespace dcf::webserver {
namespace {

using toolbox::dump_json;

TEST(FieldRecords, DefaultsTypesAndKeyOrderOfEveryDictionaryForm) {
  const std::string base = R"("id": "", "label": "", "start_additional_html": "", )"
                           R"("end_additional_html": "")";
  struct Case {
    UiField record;
    std::string dict;
  };
  const std::vector<Case> cases = {
      {BaseHTMLElement{}, "{" + base + "}"},
      {LabelField{}, "{" + base + R"(, "default_text": "", "type": "label"})"},
      {ButtonField{},
       "{" + base + R"(, "js_func": "", "btn_style": "btnLight", "type": "button"})"},
      {LabeledInputField{},
       "{" + base + R"(, "input_type": "text", "placeholder": "", "type": "labeled_input"})"},
      {CheckboxField{},
       "{" + base + R"(, "layout": "horizontal", "onclick": "", "type": "checkbox"})"},
      {DropdownField{},
       "{" + base + R"(, "options": [], "onchange_js": "", "onclick": "", "type": "dropdown"})"},
      {LabelListField{}, "{" + base + R"(, "html_id": "", "type": "label_list"})"},
      {StatusButtonField{}, "{" + base +
                                R"(, "title": "", "span_id": "", "onclick": "", )"
                                R"("checkbox_id": "", "type": "status_button"})"},
      {SliderField{}, "{" + base +
                          R"(, "js_func": "", "min_val": 0, "max_val": 100, "unit": "", )"
                          R"("type": "slider"})"},
      {LockCheckboxField{},
       "{" + base + R"(, "title": "", "span_id": "", "checkbox_id": "", "type": "lock_checkbox"})"},
      {TimeThingField{},
       "{" + base + R"(, "title": "", "span_id": "", "checkbox_id": "", "type": "time_thing"})"},
      {MeasuresField{}, "{" + base + R"(, "type": "measures_card"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dump_json(to_dict(c.record)), c.dict);
  }
}

TEST(FieldRecords, NamedFieldsGettersAndOwnChoices) {
  ButtonField button{{.id = "reboot", .label = "Reboot"}};
  EXPECT_EQ(button.js_func, "");
  EXPECT_EQ(button.btn_style, "btnLight");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(button.getter));
  EXPECT_EQ(ButtonField::type, "button");

  const SliderField slider{
      {.id = "power",
       .label = "Power",
       .getter = FieldGetter([] { return Json(7400); }),
       .start_additional_html = "<div>",
       .end_additional_html = "</div>"},
      {.js_func = "()=>setSliderValue('power')", .max_val = 22000, .unit = "W"}};
  EXPECT_EQ(dump_json(to_dict(slider)),
            R"({"id": "power", "label": "Power", "start_additional_html": "<div>", )"
            R"x("end_additional_html": "</div>", "js_func": "()=>setSliderValue('power')", )x"
            R"("min_val": 0, "max_val": 22000, "unit": "W", "type": "slider"})");

  // Each dropdown has a list of its own.
  DropdownField first{{.id = "language"}};
  const DropdownField second{{.id = "timezone"}};
  first.options.push_back({"English", 0});
  first.options.push_back({"Detect automatically", ""});
  EXPECT_TRUE(second.options.empty());
  EXPECT_EQ(dump_json(to_dict(first)["options"]),
            R"([["English", 0], ["Detect automatically", ""]])");

  // A dictionary form is a copy; records are mutable.
  UiField field = SliderField{{.id = "power"}};
  Json dict = to_dict(field);
  dict["id"] = "other";
  std::get<SliderField>(field).max_val = 32;
  EXPECT_EQ(base_of(field).id, "power");
  EXPECT_EQ(to_dict(field)["max_val"], 32);
}

TEST(WebAppData, TextFormLeavesTheTwoSecretsOut) {
  const WebAppData data{.shared_ui_resources_path = "/opt/ui",
                        .shared_ui_resources_template_path = "/opt/ui/templates",
                        .shared_ui_resources_static_path = "/opt/ui/static",
                        .web_app_port = 80,
                        .server_pidfile = "/r/server.pid",
                        .server_log_file = "/r/server.log",
                        .max_server_log_size = 10485760,
                        .secret_key = "KEY-123",
                        .log_file = "/r/it's.log",
                        .master_username = "kastel",
                        .master_password = "PASS-456"};
  EXPECT_EQ(to_text(data),
            "WebAppData(shared_ui_resources_path='/opt/ui', "
            "shared_ui_resources_template_path='/opt/ui/templates', "
            "shared_ui_resources_static_path='/opt/ui/static', web_app_port=80, "
            "server_pidfile='/r/server.pid', server_log_file='/r/server.log', "
            "max_server_log_size=10485760, log_file=\"/r/it's.log\", master_username='kastel')");
}

}  // namespace
}  // namespace dcf::webserver
