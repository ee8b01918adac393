#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "toolbox/singleton.hpp"

namespace dcf::toolbox {

// A version text split into its parts, each exactly as written (leading zeros kept). `version`
// is the whole text, with the optional fourth number and suffix that have no part of their own.
struct ParsedVersion {
  std::string version;
  std::string major;
  std::string minor;
  std::string revision;

  bool operator==(const ParsedVersion&) const = default;
};

// The version of the running release, read from the first line of its version file. One
// instance per process; made in the supervisor before the children are forked, so they start
// with the version already read.
class VersionManager : public Singleton<VersionManager> {
 public:
  // Class-wide: the version file read by every later initialize(). Not checked here.
  static void set_version_file_path(std::string file_path);

  // Reads the file's first line, strips white space from both ends and parses it. Errors:
  // dcf::RuntimeError "Version file path is not set" (no path or an empty one; nothing changes);
  // dcf::OSError when the file cannot be read and dcf::ValueError when its first line is not
  // UTF-8 (the version held before stays); dcf::RuntimeError "Cannot parse version from string: "
  // followed by the stripped line when it is no version (the held version is cleared).
  void initialize();

  // MAJOR.MINOR.REVISION, optionally ".N", optionally "-" and letters, digits or underscores;
  // the whole text must match. No value otherwise.
  static std::optional<ParsedVersion> get_version_from_string(std::string_view string);

  // The parts of the version held; dcf::RuntimeError "Version Manager has not been initialized"
  // without one.
  std::string version() const { return held()->version; }
  std::string major() const { return held()->major; }
  std::string minor() const { return held()->minor; }
  std::string revision() const { return held()->revision; }

 private:
  friend class Singleton<VersionManager>;
  VersionManager() = default;

  std::shared_ptr<const ParsedVersion> held() const;
  static std::string version_file_path();

  inline static std::mutex _path_mutex;  // guards _version_file_path
  inline static std::string _version_file_path;
  // Replaced as a whole, so a reader on another thread sees one version or the other.
  std::atomic<std::shared_ptr<const ParsedVersion>> _version;
};

}  // namespace dcf::toolbox
