#pragma once

#include <string>

#include "updater/update.hpp"

namespace dcf::updater {

// The shape of the steps that keep one system file equal to a shipped one and restart its
// service after an install: a missing installed file is installed without comparing; an equal
// one causes no command at all. The restart follows every install and never runs without one.
// These steps never ask for a reboot.
class KeptFileUpdate : public Update {
 public:
  // What tells the steps of this shape apart.
  struct Kind {
    const char* installed;  // the system file
    const char* shipped;    // below the resource root
    const char* comparing;  // the comparison line, up to the installed path
    const char* correct;    // the result lines
    const char* not_correct;
    const char* copying;  // logged before the install
    int copying_level;    // its level
    const char* mode;     // of the installed file
  };

 protected:
  KeptFileUpdate(std::string name, UpdateArgs args, const Kind& kind);

  void _do() override;
  // Restarts the service that reads the file.
  virtual void _restart() = 0;

  bool _check_file_is_correct();
  void _copy_file_in_place();

  const Kind& _kind;
  std::string _current_path;
  std::string _new_path;
};

}  // namespace dcf::updater
