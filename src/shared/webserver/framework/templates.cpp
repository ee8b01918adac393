#include "webserver/framework/templates.hpp"

#include <kainjow/mustache.hpp>

#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace dcf::webserver::framework {
namespace {

namespace mstch = kainjow::mustache;

std::optional<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

mstch::data to_data(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      mstch::data object{mstch::data::type::object};
      for (const auto& [key, member] : value.items()) {
        object.set(key, to_data(member));
      }
      return object;
    }
    case Json::value_t::array: {
      mstch::data list{mstch::data::type::list};
      for (const Json& item : value) {
        list.push_back(to_data(item));
      }
      return list;
    }
    case Json::value_t::string:
      return mstch::data(value.get<std::string>());
    case Json::value_t::boolean:
      return mstch::data(value.get<bool>());
    case Json::value_t::null:
      return mstch::data(false);
    default:
      return mstch::data(toolbox::dump_json(value));
  }
}

// The context of one rendering: the data, and the partials of the folder, read on first use.
class FolderContext : public mstch::context<std::string> {
 public:
  FolderContext(const mstch::data* data, const std::filesystem::path& folder)
      : mstch::context<std::string>(data), _folder(folder) {}

  const mstch::data* get_partial(const std::string& name) const override {
    const auto cached = _partials.find(name);
    if (cached != _partials.end()) {
      return &cached->second;
    }
    const std::optional<std::filesystem::path> path = file_below(_folder, name);
    std::optional<std::string> text;
    if (path) {
      text = read_text(*path);
    }
    if (!text) {
      return nullptr;
    }
    return &_partials.emplace(name, mstch::data(*text)).first->second;
  }

 private:
  const std::filesystem::path& _folder;
  mutable std::map<std::string, mstch::data> _partials;
};

}  // namespace

TemplateRenderer::TemplateRenderer(std::filesystem::path folder) : _folder(std::move(folder)) {}

std::string TemplateRenderer::render(std::string_view name, const Json& context) const {
  const std::optional<std::filesystem::path> path = file_below(_folder, name);
  std::optional<std::string> text;
  if (path) {
    text = read_text(*path);
  }
  if (!text) {
    throw std::runtime_error("template not found: " + std::string(name));
  }
  mstch::mustache tmpl{*text};
  if (!tmpl.is_valid()) {
    throw std::runtime_error("template " + std::string(name) + ": " + tmpl.error_message());
  }
  const mstch::data data = to_data(context.is_object() ? context : Json::object());
  FolderContext ctx(&data, _folder);
  std::string out = tmpl.render(ctx);
  if (!tmpl.is_valid()) {
    throw std::runtime_error("template " + std::string(name) + ": " + tmpl.error_message());
  }
  return out;
}

}  // namespace dcf::webserver::framework
