#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>

#include "log/logger.hpp"
#include "src/evse/whitebeet/whitebeet.hpp"

namespace dcf::evse::whitebeet {

// Makes two regions of the module's parameter block (PIB) equal to the same regions of the PIB
// file in the home directory, writing only a region that differs. Built and used once per start
// of a charging process; the file is looked up when it is built.
class PIBUpdater {
 public:
  struct Region {
    int address;  // module PIB address
    int length;
  };
  // File byte of module PIB address 0.
  static constexpr std::size_t _pib_offset = 960;
  static constexpr std::array<Region, 2> _frames = {{{3880, 578}, {5233, 4}}};
  // The length of a file that holds both regions.
  static constexpr std::size_t MIN_FILE_SIZE = 6197;

  struct Settings {
    // The folder searched for the file; by default the constant "home_dir".
    std::optional<std::string> home_dir;
  };

  // Finds the file; a folder that cannot be listed raises the system's error.
  explicit PIBUpdater(Whitebeet& whitebeet, Settings settings = {});

  // The regular file with the suffix ".pib" (exact case) in the home directory, the first in
  // byte order of the names when there are several (a warning names the others); nothing when
  // none qualifies.
  std::optional<std::string> _get_pib_filename();
  // True when at least one region was written. False without module traffic when no file was
  // found or the file is too short to hold both regions.
  bool pib_update();

  const std::optional<std::string>& pib_file_path() const { return _pib_file_path; }

 private:
  Whitebeet& _wb;
  log::Logger& _logger;
  Settings _settings;
  std::optional<std::string> _pib_file_path;
};

}  // namespace dcf::evse::whitebeet
