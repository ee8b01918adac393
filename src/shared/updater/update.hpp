#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "log/logger.hpp"
#include "toolbox/syscaller.hpp"
#include "updater/installation.hpp"

namespace dcf::updater {

// What every step is made with.
struct UpdateArgs {
  // The root of the step's shipped files, kept as given (the product's or the shared one).
  std::string resource_path;
  // None: the logger named after the step's class.
  dcf::log::Logger* logger = nullptr;
  // The folder that stands for "/" for every system file the step reads or writes. None: the
  // station's (platform::system_root of the environment in force).
  std::optional<std::filesystem::path> system_root;
};

// The base of every start-up update step. A step brings one part of the operating system in
// line with the files shipped with the running release; do_() runs it once in a logged, timed
// frame that contains its failures. A step class defines _do() and may set _rollback.
//
// System files are named by the absolute paths the board knows ("/boot/config.txt"); the step's
// lines and messages show those, while the files read and the commands run lie below the system
// root.
class Update {
 public:
  virtual ~Update() = default;
  Update(const Update&) = delete;
  Update& operator=(const Update&) = delete;

  // The step's class name ("UpdateBootConf").
  const std::string& name() const { return _name; }

  // ("do" is a keyword.) Logs "Running ...", runs _do() and records the outcome in success().
  // Every std::exception of _do() is contained: logged as "Update <name> failed. <text>" with its
  // trace, the reboot request cleared and rollback() tried ("Could not rollback. <text>" when it
  // throws). Last comes "Sync function do executed in <s.sss> seconds". Anything thrown that is
  // no std::exception passes at once, with no further line.
  void do_();
  // Runs the step's rollback routine, or logs "Rollback not implemented" when it has none.
  void rollback();

  // `filepath` below the resource root, joined as POSIX paths are: an absolute `filepath` alone.
  std::string get_file_path(std::string_view filepath) const;

  bool requires_reboot() const { return _requires_reboot; }
  void set_requires_reboot(bool value) { _requires_reboot = value; }
  // The outcome of the last do_(): none before it ran.
  std::optional<bool> success() const { return _success; }

 private:
  std::string _name;

 protected:
  Update(std::string name, UpdateArgs args);

  virtual void _do() = 0;

  // Installs `content` unchanged as the system file `path` with `permissions` (logged first as
  // "Creating '<path>' with permissions '<permissions>'"). See install_text: the file is replaced
  // in one rename, or not at all (dcf::OSError, or CommandFailed through the installer).
  void _create_file(std::string_view path, std::string_view content, const FileMode& permissions);
  // Installs the shipped file `source` as the system file `path` in the same way. Without a mode
  // the installed file keeps the mode of the file it replaces.
  void _copy_file(const std::filesystem::path& source, std::string_view path,
                  const std::optional<FileMode>& permissions);

  // The system file `path` below the system root.
  std::filesystem::path system_path(std::string_view path) const;
  // read_text of the system file `path`, its errors naming `path`.
  std::string read_system_text(std::string_view path) const;
  // The same when something exists at `path`; none otherwise.
  std::optional<std::string> read_existing_system_text(std::string_view path) const;
  bool system_path_exists(std::string_view path) const;

  dcf::log::Logger& _logger;
  toolbox::SysCaller _sys_caller;
  std::string _resource_path;
  std::filesystem::path _system_root;
  bool _requires_reboot = false;
  // The step's rollback routine; empty when it has none.
  std::function<void()> _rollback;

 private:
  std::optional<bool> _success;
};

}  // namespace dcf::updater
