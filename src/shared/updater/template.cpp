#include "updater/template.hpp"

#include <kainjow/mustache.hpp>

#include "toolbox/errors.hpp"
#include "toolbox/repr.hpp"
#include "updater/text_file.hpp"

namespace dcf::updater {

namespace mustache = kainjow::mustache;

std::string render_template(const std::filesystem::path& folder, std::string_view name,
                            const toolbox::Json& context) {
  return render_template_text(read_text(folder / name), name, context);
}

std::string render_template_text(const std::string& text, std::string_view name,
                                 const toolbox::Json& context) {
  mustache::mustache tmpl(text);
  // Configuration files are no markup: values go in as they are.
  tmpl.set_custom_escape([](const std::string& text) { return text; });
  mustache::data data = mustache::data::type::object;
  for (const auto& [key, value] : context.items()) {
    if (value.is_boolean()) {
      data.set(key, mustache::data(value.get<bool>()));
    } else {
      data.set(key, toolbox::py_str(value));
    }
  }
  std::string rendered = tmpl.is_valid() ? tmpl.render(data) : std::string();
  if (!tmpl.is_valid()) {
    throw ValueError("Template '" + std::string(name) +
                     "' does not parse: " + tmpl.error_message());
  }
  return rendered;
}

}  // namespace dcf::updater
