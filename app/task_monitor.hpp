#pragma once

// The task keepalive registry is a package of its own, below the services that use it.
#include "task_monitor/task_monitor.hpp"

namespace dcf::app {
using task_monitor::TaskMonitor;
}  // namespace dcf::app
