#include "updater/updates/kept_file_update.hpp"

#include "updater/text_file.hpp"

namespace dcf::updater {

KeptFileUpdate::KeptFileUpdate(std::string name, UpdateArgs args, const Kind& kind)
    : Update(std::move(name), std::move(args)),
      _kind(kind),
      _current_path(kind.installed),
      _new_path(get_file_path(kind.shipped)) {}

void KeptFileUpdate::_do() {
  if (system_path_exists(_current_path) && _check_file_is_correct()) {
    return;
  }
  _copy_file_in_place();
  _restart();
}

bool KeptFileUpdate::_check_file_is_correct() {
  // No blank before "and": the line reads as it always has.
  _logger.debug(std::string(_kind.comparing) + _current_path + "'and new file '" + _new_path + "'");
  const std::string installed = read_system_text(_current_path);
  const std::string shipped = read_text(_new_path);
  const bool correct = installed == shipped;
  _logger.debug(correct ? _kind.correct : _kind.not_correct);
  return correct;
}

void KeptFileUpdate::_copy_file_in_place() {
  _logger.log(_kind.copying_level, _kind.copying);
  _copy_file(_new_path, _current_path, FileMode(_kind.mode));
}

}  // namespace dcf::updater
