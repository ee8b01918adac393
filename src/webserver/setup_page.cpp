#include "src/webserver/setup_page.hpp"

#include <string>
#include <string_view>

#include "src/webserver/restarting_saves.hpp"

namespace dcf::morlan::webserver {

using toolbox::Json;

namespace {

constexpr std::string_view kPartialsFolder = "setup/partials/";
constexpr std::string_view kPartialEnding = ".html";

std::string text_of(const Json& record, const char* key) {
  const auto found = record.find(key);
  return found != record.end() && found->is_string() ? found->get<std::string>() : std::string();
}

void mark_field(Json& field) {
  if (!field.is_object()) {
    return;
  }
  if (const std::string type = text_of(field, "type"); !type.empty()) {
    field["is_" + type] = true;
  }
  for (const RestartingSave& save : RESTARTING_SAVES) {
    if (text_of(field, "id") == save.button) {
      field["restart_notice"] = save.notice;
    }
  }
  if (const auto options = field.find("options"); options != field.end() && options->is_array()) {
    Json choices = Json::array();
    for (const Json& option : *options) {
      if (option.is_array() && option.size() == 2) {
        choices.push_back({{"text", option[0]}, {"value", option[1]}});
      }
    }
    field["choices"] = std::move(choices);
  }
}

void mark_fields(Json& fields) {
  if (fields.is_array()) {
    for (Json& field : fields) {
      mark_field(field);
    }
  }
}

void mark_render_element(Json& element) {
  const std::string render_type = text_of(element, "render_type");
  if (render_type.empty()) {
    return;
  }
  element["is_" + render_type] = true;
  Json& data = element["data"];
  if (render_type != "sub_tabs_tab_nav") {
    mark_fields(data);
    return;
  }
  bool first = true;
  for (Json& sub_tab : data) {
    if (!sub_tab.is_object()) {
      continue;
    }
    sub_tab["is_first"] = first;
    first = false;
    mark_fields(sub_tab["data"]);
  }
}

void mark_tab(Json& tab, bool first) {
  tab["is_first"] = first;
  if (const std::string page_type = text_of(tab, "page_type"); !page_type.empty()) {
    tab["is_page_" + page_type] = true;
  }
  const std::string html_file = text_of(tab, "html_file");
  if (html_file.starts_with(kPartialsFolder) && html_file.ends_with(kPartialEnding)) {
    const std::string name = html_file.substr(
        kPartialsFolder.size(), html_file.size() - kPartialsFolder.size() - kPartialEnding.size());
    tab["is_partial_" + name] = true;
  }
  if (const auto element = tab.find("render_element");
      element != tab.end() && element->is_object()) {
    mark_render_element(*element);
  }
}

}  // namespace

Json setup_page_context(Json render_data) {
  if (const auto tabs = render_data.find("tabs"); tabs != render_data.end() && tabs->is_array()) {
    bool first = true;
    for (Json& tab : *tabs) {
      if (tab.is_object()) {
        mark_tab(tab, first);
        first = false;
      }
    }
  }
  return render_data;
}

}  // namespace dcf::morlan::webserver
