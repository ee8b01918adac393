#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "toolbox/json.hpp"
#include "webserver/framework/files.hpp"

namespace dcf::webserver::framework {

using toolbox::Json;

// Renders Mustache templates from one folder. Values are HTML-escaped ({{name}}); only
// {{{name}}} inserts a value as it stands, for markup that the program itself supplies.
// Partials ({{> setup/partials/live.html}}) are templates of the same folder. Objects, lists,
// texts and truth values of the JSON context keep their kinds; numbers are written as JSON
// writes them; null counts as false. Templates are read at every rendering.
class TemplateRenderer {
 public:
  explicit TemplateRenderer(std::filesystem::path folder);

  const std::filesystem::path& folder() const { return _folder; }
  // std::runtime_error for a template that is missing or malformed.
  std::string render(std::string_view name, const Json& context) const;

 private:
  std::filesystem::path _folder;
};

}  // namespace dcf::webserver::framework
