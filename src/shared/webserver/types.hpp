#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "toolbox/json.hpp"

namespace dcf::webserver {

using toolbox::Json;

// The settings of the set-up web application, all given by the product's provider.
struct WebAppData {
  std::string shared_ui_resources_path;
  std::string shared_ui_resources_template_path;
  std::string shared_ui_resources_static_path;
  std::int64_t web_app_port = 0;
  std::string server_pidfile;
  std::string server_log_file;
  std::int64_t max_server_log_size = 0;
  std::string secret_key;  // a secret: never written to a log
  std::string log_file;
  std::string master_username;
  std::string master_password;  // a secret: never written to a log
  // The installation's default password of the configured user; a log-in with it must choose
  // its own first. Empty: none is known. A secret: never written to a log.
  std::string factory_password;
};

// "WebAppData(shared_ui_resources_path='...', ..., web_app_port=80, ...)": every field in order
// but the secret key and the two passwords.
std::string to_text(const WebAppData& data);

// The current value of a set-up field: read without an argument, or for one connector (null
// when none was asked for).
using FieldGetter = std::function<Json()>;
using ConnectorFieldGetter = std::function<Json(std::optional<int> conn_id)>;
using Getter = std::variant<std::monostate, FieldGetter, ConnectorFieldGetter>;

// The base record of every set-up UI field; by itself a value-only field that the page polls
// but does not draw. Records are built with their fields named:
//   SliderField{{.id = "power", .label = "Power"}, {.js_func = "...", .max_val = 32}}
// The dictionary forms (to_dict) hold every field but the getter, in field order, and the
// record's fixed `type` last.
struct BaseHTMLElement {
  std::string id;
  std::string label;
  Getter getter;
  std::string start_additional_html;
  std::string end_additional_html;
};

// The own fields of each derived record, in order, with their defaults.
namespace field_attrs {
struct Label {
  std::string default_text;
};
struct Button {
  std::string js_func;
  std::string btn_style = "btnLight";
};
struct LabeledInput {
  std::string input_type = "text";
  std::string placeholder;
};
struct Checkbox {
  std::string layout = "horizontal";
  std::string onclick;
};
// A choice of a dropdown: its display text and its value (a text or an integer).
using DropdownChoice = std::pair<std::string, Json>;
struct Dropdown {
  std::vector<DropdownChoice> options;  // each record its own list
  std::string onchange_js;
  std::string onclick;
};
struct LabelList {
  std::string html_id;
};
struct StatusButton {
  std::string title;
  std::string span_id;
  std::string onclick;
  std::string checkbox_id;
};
struct Slider {
  std::string js_func;
  std::int64_t min_val = 0;
  std::int64_t max_val = 100;
  std::string unit;
};
struct LockCheckbox {
  std::string title;
  std::string span_id;
  std::string checkbox_id;
};
struct TimeThing {
  std::string title;
  std::string span_id;
  std::string checkbox_id;
};
}  // namespace field_attrs

struct LabelField : BaseHTMLElement, field_attrs::Label {
  static constexpr std::string_view type = "label";
};
struct ButtonField : BaseHTMLElement, field_attrs::Button {
  static constexpr std::string_view type = "button";
};
struct LabeledInputField : BaseHTMLElement, field_attrs::LabeledInput {
  static constexpr std::string_view type = "labeled_input";
};
struct CheckboxField : BaseHTMLElement, field_attrs::Checkbox {
  static constexpr std::string_view type = "checkbox";
};
struct DropdownField : BaseHTMLElement, field_attrs::Dropdown {
  static constexpr std::string_view type = "dropdown";
};
struct LabelListField : BaseHTMLElement, field_attrs::LabelList {
  static constexpr std::string_view type = "label_list";
};
struct StatusButtonField : BaseHTMLElement, field_attrs::StatusButton {
  static constexpr std::string_view type = "status_button";
};
struct SliderField : BaseHTMLElement, field_attrs::Slider {
  static constexpr std::string_view type = "slider";
};
struct LockCheckboxField : BaseHTMLElement, field_attrs::LockCheckbox {
  static constexpr std::string_view type = "lock_checkbox";
};
struct TimeThingField : BaseHTMLElement, field_attrs::TimeThing {
  static constexpr std::string_view type = "time_thing";
};
struct MeasuresField : BaseHTMLElement {
  static constexpr std::string_view type = "measures_card";
};

// One record of a field list, of any of the twelve types.
using UiField = std::variant<BaseHTMLElement, LabelField, ButtonField, LabeledInputField,
                             CheckboxField, DropdownField, LabelListField, StatusButtonField,
                             SliderField, LockCheckboxField, TimeThingField, MeasuresField>;

// The base part of any record.
const BaseHTMLElement& base_of(const UiField& field);
BaseHTMLElement& base_of(UiField& field);

// The dictionary forms: a new object, keys in field order, without the getter.
Json to_dict(const BaseHTMLElement& field);
Json to_dict(const LabelField& field);
Json to_dict(const ButtonField& field);
Json to_dict(const LabeledInputField& field);
Json to_dict(const CheckboxField& field);
Json to_dict(const DropdownField& field);
Json to_dict(const LabelListField& field);
Json to_dict(const StatusButtonField& field);
Json to_dict(const SliderField& field);
Json to_dict(const LockCheckboxField& field);
Json to_dict(const TimeThingField& field);
Json to_dict(const MeasuresField& field);
Json to_dict(const UiField& field);

}  // namespace dcf::webserver
