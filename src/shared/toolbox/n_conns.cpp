#include "toolbox/n_conns.hpp"

#include <exception>
#include <filesystem>
#include <limits>
#include <mutex>

#include "toolbox/errors.hpp"
#include "toolbox/ini_reader.hpp"
#include "toolbox/shared_arena.hpp"
#include "toolbox/text.hpp"

namespace dcf::toolbox {
namespace {

struct State {
  std::mutex mutex;  // guards both; never held while the file is read
  std::optional<std::string> static_cfg_path;
  std::optional<int> n_conns;
};

State& state() {
  static State* s = [] {
    auto* made = new State;
    register_fork_guarded(made->mutex);
    return made;
  }();
  return *s;
}

// Built before main, while the process has one thread: no fork finds it half made.
[[maybe_unused]] const State& kEarlyState = state();

}  // namespace

int parse_n_connectors(std::string_view text) {
  const std::string message = "Invalid integer value for 'n_connectors': " + std::string(text);
  std::int64_t value = 0;
  try {
    value = parse_int(text);
  } catch (const dcf::ValueError&) {
    std::throw_with_nested(dcf::ValueError(message));
  }
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
    try {
      throw dcf::ValueError("int too large to convert: '" + std::string(strip(text)) + "'");
    } catch (const dcf::ValueError&) {
      std::throw_with_nested(dcf::ValueError(message));
    }
  }
  return static_cast<int>(value);
}

void NumConnectors::setup(const std::string& static_cfg_path) {
  std::error_code ec;
  if (!std::filesystem::exists(static_cfg_path, ec)) {
    throw dcf::RuntimeError("Configuration file " + static_cfg_path + " does not exist.");
  }
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.static_cfg_path = static_cfg_path;
}

int NumConnectors::get() {
  State& s = state();
  std::string path;
  {
    std::lock_guard lock(s.mutex);
    if (!s.static_cfg_path) {
      throw dcf::RuntimeError("_static_cfg_path not set");
    }
    if (s.n_conns) {
      return *s.n_conns;
    }
    path = *s.static_cfg_path;
  }
  IniReader reader;
  reader.read(path);
  const int count = parse_n_connectors(reader.get("INTERNAL", "n_connectors"));
  std::lock_guard lock(s.mutex);
  s.n_conns = count;
  return count;
}

}  // namespace dcf::toolbox
