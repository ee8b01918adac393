#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "log/logger.hpp"

namespace dcf::log {

// The time stamp of a line: local time "YYYY-MM-DD HH:MM:SS,mmm"; none for a NaN (a wall clock
// that could not be read).
std::string format_asctime(double created);

// A %-style line template ("%(asctime)s [%(levelname)s]: %(message)s"), parsed once. Fields:
// asctime, process, levelname, levelno, name, filename, lineno, funcName, message; "%%" is a
// percent sign. Anything else is refused with std::invalid_argument at construction.
class LineTemplate {
 public:
  explicit LineTemplate(std::string_view fmt);
  void fill(const LogRecord& record, std::string& out) const;

 private:
  enum class Field {
    literal,
    asctime,
    process,
    levelname,
    levelno,
    name,
    filename,
    lineno,
    func,
    message
  };
  struct Piece {
    Field field;
    std::string text;  // the literal text
  };
  std::vector<Piece> _pieces;
};

// Turns a record into one line; with colour on, the whole line (message included) is wrapped in
// the colour of the record's level. An exception description follows on its own lines, uncoloured.
class CustomFormatter {
 public:
  static constexpr std::string_view GREY = "\x1b[0;37m";
  static constexpr std::string_view GREEN = "\x1b[0;32m";
  static constexpr std::string_view YELLOW = "\x1b[33;20m";
  static constexpr std::string_view RED = "\x1b[0;31m";
  static constexpr std::string_view CYAN = "\x1b[0;36m";
  static constexpr std::string_view RESET = "\x1b[0m";

  explicit CustomFormatter(std::string log_fmt, bool color = false);

  // The template used for a record of that level.
  std::string get_format(int log_level) const;
  std::string format(const LogRecord& record) const;
  // Appends the line to `out` (which the caller may reuse between records).
  void format_to(const LogRecord& record, std::string& out) const;

  const std::string& log_fmt() const { return _log_fmt; }
  bool color() const { return _color; }

 private:
  static std::string_view colour_of(int level);

  bool _color;
  std::string _log_fmt;
  LineTemplate _template;
};

}  // namespace dcf::log
