#pragma once

#include <string>
#include <string_view>

namespace dcf::updater {

// A shipped unit template with `command` inserted right behind every "ExecStart="; text that
// follows one stays behind the command, and nothing else changes.
std::string render_exec_start(std::string_view unit_template, std::string_view command);

}  // namespace dcf::updater
