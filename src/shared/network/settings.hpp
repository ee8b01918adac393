#pragma once

#include <filesystem>

#include "toolbox/event.hpp"
#include "toolbox/syscaller.hpp"

// How the network package reaches the system: the file-system root of the kernel's trees it
// reads, and the options of every NetworkManager command it runs. Set at start-up (or by a test)
// before any thread of the package runs.
namespace dcf::network {

// The root under which the package reads /sys and /proc ("/" on the station).
void set_fs_root(std::filesystem::path root);
std::filesystem::path fs_root();
// <root>/sys and <root>/proc.
std::filesystem::path sys_dir();
std::filesystem::path proc_dir();

// nmcli waits up to 90 s for an activation of its own; a command still running after this limit
// is ended, so that a hung nmcli cannot hold the manager's command lock for ever.
inline constexpr double NMCLI_TIME_LIMIT = 120.0;
void set_nmcli_time_limit(double seconds);
double nmcli_time_limit();

// Once set, every running nmcli command is ended and every later one fails at once
// (toolbox::CommandStopped), until it is cleared.
toolbox::Event& nmcli_stop();

// The options of one nmcli run: its time limit, the stop above and the C.UTF-8 locale (the
// manager reads nmcli's English column titles and state words).
toolbox::CallOptions nmcli_options(bool log_output = true);

}  // namespace dcf::network
