#include "updater/update.hpp"

#include <exception>
#include <utility>

#include "log/log_handler.hpp"
#include "platform/system_root.hpp"
#include "src/utils/constants.hpp"
#include "toolbox/timeit.hpp"
#include "updater/text_file.hpp"

namespace dcf::updater {

namespace {

dcf::log::Logger& logger_for(const std::string& name, dcf::log::Logger* given) {
  return given != nullptr ? *given : dcf::log::LogHandler::instance().get_logger(name);
}

}  // namespace

Update::Update(std::string name, UpdateArgs args)
    : _name(std::move(name)),
      _logger(logger_for(_name, args.logger)),
      _sys_caller(_logger),
      _resource_path(std::move(args.resource_path)),
      _system_root(args.system_root ? std::move(*args.system_root)
                                    : platform::system_root(utils::loaded_environment())) {}

void Update::do_() {
  toolbox::ScopedTimer timer("do", &_logger, {.log_level = dcf::log::INFO});
  _logger.info("Running ...");
  try {
    _do();
    _success = true;
  } catch (const std::exception& e) {
    _logger.exception("Update " + _name + " failed. " + e.what());
    _success = false;
    set_requires_reboot(false);
  }
  if (_success == false) {
    try {
      rollback();
    } catch (const std::exception& e) {
      _logger.exception(std::string("Could not rollback. ") + e.what());
    }
  }
}

void Update::rollback() {
  if (!_rollback) {
    _logger.warning("Rollback not implemented");
    return;
  }
  _logger.warning("Rolling back update ...");
  _rollback();
}

std::string Update::get_file_path(std::string_view filepath) const {
  if (filepath.starts_with('/') || _resource_path.empty()) {
    return std::string(filepath);
  }
  if (_resource_path.ends_with('/')) {
    return _resource_path + std::string(filepath);
  }
  return _resource_path + "/" + std::string(filepath);
}

void Update::_create_file(std::string_view path, std::string_view content,
                          const FileMode& permissions) {
  _logger.info("Creating '" + std::string(path) + "' with permissions '" + permissions.text() +
               "'");
  install_text(_sys_caller, content, system_path(path), permissions);
}

void Update::_copy_file(const std::filesystem::path& source, std::string_view path,
                        const std::optional<FileMode>& permissions) {
  install_file(_sys_caller, source, system_path(path), permissions);
}

std::filesystem::path Update::system_path(std::string_view path) const {
  return platform::under_root(_system_root, path);
}

std::string Update::read_system_text(std::string_view path) const {
  return read_text(system_path(path), path);
}

std::optional<std::string> Update::read_existing_system_text(std::string_view path) const {
  if (!system_path_exists(path)) {
    return std::nullopt;
  }
  return read_system_text(path);
}

bool Update::system_path_exists(std::string_view path) const {
  return path_exists(system_path(path));
}

}  // namespace dcf::updater
