#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "toolbox/json.hpp"

namespace dcf::updater {

// Renders the Mustache template file `name` of `folder` with the names of `context` (a JSON
// object: texts and numbers go in as their plain text, unescaped; booleans open or skip
// sections). The rendered text keeps every line end of the template, the last one included.
// The file's errors are read_text's; a template that does not parse throws dcf::ValueError
// "Template '<name>' does not parse: <reason>".
std::string render_template(const std::filesystem::path& folder, std::string_view name,
                            const toolbox::Json& context);
// The same for the template text `text` of the file `name`, already read.
std::string render_template_text(const std::string& text, std::string_view name,
                                 const toolbox::Json& context);

}  // namespace dcf::updater
