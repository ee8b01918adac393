#include "updater/unit_template.hpp"

namespace dcf::updater {

std::string render_exec_start(std::string_view unit_template, std::string_view command) {
  static constexpr std::string_view KEY = "ExecStart=";
  std::string unit;
  size_t from = 0;
  for (size_t at; (at = unit_template.find(KEY, from)) != std::string_view::npos;
       from = at + KEY.size()) {
    unit.append(unit_template.substr(from, at + KEY.size() - from));
    unit.append(command);
  }
  unit.append(unit_template.substr(from));
  return unit;
}

}  // namespace dcf::updater
