#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "updater/update.hpp"

namespace dcf::updater::testing {

// A step of the tests' own whose work is given by the test.
class ProbeStep : public Update {
 public:
  using Body = std::function<void(ProbeStep&)>;

  ProbeStep(std::string name, UpdateArgs args, Body body = {})
      : Update(std::move(name), std::move(args)), body(std::move(body)) {}

  void set_rollback(std::function<void()> routine) { _rollback = std::move(routine); }
  dcf::log::Logger& logger() { return _logger; }
  void ask_reboot(bool value = true) { _requires_reboot = value; }
  void create_file(std::string_view path, std::string_view content, const FileMode& mode) {
    _create_file(path, content, mode);
  }
  void copy_file(const std::filesystem::path& source, std::string_view path,
                 const std::optional<FileMode>& mode) {
    _copy_file(source, path, mode);
  }

  Body body;

 protected:
  void _do() override {
    if (body) {
      body(*this);
    }
  }
};

}  // namespace dcf::updater::testing
