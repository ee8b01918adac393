#include "webserver/types.hpp"

#include "toolbox/repr.hpp"

namespace dcf::webserver {
namespace {

// The base fields, then the caller adds its own and the type.
Json base_dict(const BaseHTMLElement& field) {
  return Json{{"id", field.id},
              {"label", field.label},
              {"start_additional_html", field.start_additional_html},
              {"end_additional_html", field.end_additional_html}};
}

// The base fields, the record's own (added by `own`), then its type.
template <class Record, class Own>
Json typed_dict(const Record& field, Own own) {
  Json dict = base_dict(field);
  own(dict);
  dict["type"] = Record::type;
  return dict;
}

// The fields of the two status displays without a click action.
template <class Record>
void add_status(Json& dict, const Record& field) {
  dict["title"] = field.title;
  dict["span_id"] = field.span_id;
  dict["checkbox_id"] = field.checkbox_id;
}

}  // namespace

std::string to_text(const WebAppData& data) {
  std::string out = "WebAppData(";
  const auto text = [&out](std::string_view name, const std::string& value, bool last = false) {
    out += name;
    out += "=";
    out += toolbox::py_repr_str(value);
    out += last ? ")" : ", ";
  };
  const auto number = [&out](std::string_view name, std::int64_t value) {
    out += name;
    out += "=" + std::to_string(value) + ", ";
  };
  text("shared_ui_resources_path", data.shared_ui_resources_path);
  text("shared_ui_resources_template_path", data.shared_ui_resources_template_path);
  text("shared_ui_resources_static_path", data.shared_ui_resources_static_path);
  number("web_app_port", data.web_app_port);
  text("server_pidfile", data.server_pidfile);
  text("server_log_file", data.server_log_file);
  number("max_server_log_size", data.max_server_log_size);
  text("log_file", data.log_file);
  text("master_username", data.master_username, true);
  return out;
}

const BaseHTMLElement& base_of(const UiField& field) {
  return std::visit([](const auto& f) -> const BaseHTMLElement& { return f; }, field);
}

BaseHTMLElement& base_of(UiField& field) {
  return std::visit([](auto& f) -> BaseHTMLElement& { return f; }, field);
}

Json to_dict(const BaseHTMLElement& field) {
  return base_dict(field);
}

Json to_dict(const LabelField& field) {
  return typed_dict(field, [&](Json& d) { d["default_text"] = field.default_text; });
}

Json to_dict(const ButtonField& field) {
  return typed_dict(field, [&](Json& d) {
    d["js_func"] = field.js_func;
    d["btn_style"] = field.btn_style;
  });
}

Json to_dict(const LabeledInputField& field) {
  return typed_dict(field, [&](Json& d) {
    d["input_type"] = field.input_type;
    d["placeholder"] = field.placeholder;
  });
}

Json to_dict(const CheckboxField& field) {
  return typed_dict(field, [&](Json& d) {
    d["layout"] = field.layout;
    d["onclick"] = field.onclick;
  });
}

Json to_dict(const DropdownField& field) {
  return typed_dict(field, [&](Json& d) {
    Json options = Json::array();
    for (const auto& [text, value] : field.options) {
      options.push_back(Json::array({text, value}));
    }
    d["options"] = std::move(options);
    d["onchange_js"] = field.onchange_js;
    d["onclick"] = field.onclick;
  });
}

Json to_dict(const LabelListField& field) {
  return typed_dict(field, [&](Json& d) { d["html_id"] = field.html_id; });
}

Json to_dict(const StatusButtonField& field) {
  return typed_dict(field, [&](Json& d) {
    d["title"] = field.title;
    d["span_id"] = field.span_id;
    d["onclick"] = field.onclick;
    d["checkbox_id"] = field.checkbox_id;
  });
}

Json to_dict(const SliderField& field) {
  return typed_dict(field, [&](Json& d) {
    d["js_func"] = field.js_func;
    d["min_val"] = field.min_val;
    d["max_val"] = field.max_val;
    d["unit"] = field.unit;
  });
}

Json to_dict(const LockCheckboxField& field) {
  return typed_dict(field, [&](Json& d) { add_status(d, field); });
}

Json to_dict(const TimeThingField& field) {
  return typed_dict(field, [&](Json& d) { add_status(d, field); });
}

Json to_dict(const MeasuresField& field) {
  return typed_dict(field, [](Json&) {});
}

Json to_dict(const UiField& field) {
  return std::visit([](const auto& f) { return to_dict(f); }, field);
}

}  // namespace dcf::webserver
