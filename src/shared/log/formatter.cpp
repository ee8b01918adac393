/*
 * Turns log records into text lines from a %-style template. LineTemplate parses the format string
 * once into an ordered list of literal and field pieces, and fill() walks that list for each
 * record. CustomFormatter owns such a template and puts the colour codes and the exception text
 * around its output. The helpers append to a string the caller passes in, so one buffer can serve
 * a whole line. The date and time part is cached per thread, which needs no lock.
 */
#include "log/formatter.hpp"

#include <time.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "log/escape.hpp"
#include "platform/calendar.hpp"

namespace dcf::log {
namespace {

// The longest long long takes 20 characters with its sign, so to_chars cannot run out of the 24
// bytes and ec needs no check.
void append_int(std::string& out, long long value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

// Expects 0 to 99: 7 gives "07", while a larger or negative value would give characters that are
// not digits.
void append_2(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}

// The "YYYY-MM-DD HH:MM:SS" part of a stamp; each thread keeps the last second it formatted.
void append_seconds(std::string& out, std::int64_t secs) {
  thread_local std::int64_t cached_secs = -1;
  thread_local char cached[20];
  if (secs != cached_secs) {
    const std::tm parts =
        platform::local_or_utc_fields(std::chrono::sys_seconds(std::chrono::seconds(secs)));
    std::string s;
    append_int(s, parts.tm_year + 1900);
    s += '-';
    append_2(s, parts.tm_mon + 1);
    s += '-';
    append_2(s, parts.tm_mday);
    s += ' ';
    append_2(s, parts.tm_hour);
    s += ':';
    append_2(s, parts.tm_min);
    s += ':';
    append_2(s, parts.tm_sec);
    // Nineteen is a four-digit year plus 15 further characters. Text of another width goes
    // straight to the output and leaves the cached second as it was.
    if (s.size() != 19) {  // a year beyond four digits: not worth caching
      out += s;
      return;
    }
    s.copy(cached, 19);
    cached_secs = secs;
  }
  out.append(cached, 19);
}

void append_asctime(std::string& out, double created) {
  if (!std::isfinite(created)) {
    return;  // a line without a time
  }
  // Floor, not truncation, keeps the fraction non-negative before the epoch: -1.25 becomes second
  // -2 and 750 milliseconds.
  double whole = std::floor(created);
  auto millis = static_cast<int>((created - whole) * 1000.0);
  // For a tiny negative time the subtraction can round up to 1.0 and give 1000. The hundreds digit
  // would then be 10, which is no digit character.
  if (millis > 999) {
    millis = 999;
  }
  append_seconds(out, static_cast<std::int64_t>(whole));
  out += ',';
  out += static_cast<char>('0' + millis / 100);
  append_2(out, millis % 100);
}

// The result is a view into path, so it lives no longer than path does. "src/log/a.cpp" gives
// "a.cpp", and a path without a slash comes back whole.
std::string_view base_name(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string format_asctime(double created) {
  std::string out;
  append_asctime(out, created);
  return out;
}

// Plain text gathers in literal until a field or the end of the format closes it, so neighbouring
// characters and "%%" share one piece.
LineTemplate::LineTemplate(std::string_view fmt) {
  static constexpr std::pair<std::string_view, Field> kFields[] = {
      {"asctime", Field::asctime}, {"process", Field::process}, {"levelname", Field::levelname},
      {"levelno", Field::levelno}, {"name", Field::name},       {"filename", Field::filename},
      {"lineno", Field::lineno},   {"funcName", Field::func},   {"message", Field::message}};
  std::string literal;
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%') {
      literal += fmt[i];
      continue;
    }
    if (i + 1 < fmt.size() && fmt[i + 1] == '%') {
      literal += '%';
      ++i;
      continue;
    }
    auto close = fmt.find(')', i);
    // The '(' test also ensures that close is at least i + 2, so the key length below cannot wrap
    // around. In "%(name)s" at position 0, close is 6 and the key is 4 characters from position 2.
    // Either 's' or 'd' is accepted for each field and then forgotten; the field alone decides how
    // its value is written.
    if (i + 1 >= fmt.size() || fmt[i + 1] != '(' || close == std::string_view::npos ||
        close + 1 >= fmt.size() || (fmt[close + 1] != 's' && fmt[close + 1] != 'd')) {
      throw std::invalid_argument("log format: unsupported placeholder at position " +
                                  std::to_string(i) + " of '" + std::string(fmt) + "'");
    }
    std::string_view key = fmt.substr(i + 2, close - i - 2);
    bool found = false;
    for (const auto& [name, field] : kFields) {
      if (name == key) {
        // The pending text goes in ahead of the field to keep the order of the format. The clear()
        // gives the moved-from string a known state before it is filled again.
        if (!literal.empty()) {
          _pieces.push_back({Field::literal, std::move(literal)});
          literal.clear();
        }
        _pieces.push_back({field, {}});
        found = true;
        break;
      }
    }
    if (!found) {
      throw std::invalid_argument("log format: unknown field '" + std::string(key) + "'");
    }
    // Leaves i on the conversion letter; the loop's own increment then steps past it.
    i = close + 1;
  }
  if (!literal.empty()) {
    _pieces.push_back({Field::literal, std::move(literal)});
  }
}

// Only appends, so text already in out, such as a colour code, stays in front.
void LineTemplate::fill(const LogRecord& record, std::string& out) const {
  for (const Piece& p : _pieces) {
    switch (p.field) {
      case Field::literal:
        out += p.text;
        break;
      case Field::asctime:
        append_asctime(out, record.created);
        break;
      case Field::process:
        append_int(out, record.process);
        break;
      case Field::levelname:
        out += level_name(record.level);
        break;
      case Field::levelno:
        append_int(out, record.level);
        break;
      case Field::name:
        out += record.name;
        break;
      case Field::filename:
        out += base_name(record.location.file_name());
        break;
      case Field::lineno:
        append_int(out, record.location.line());
        break;
      case Field::func:
        out += record.location.function_name();
        break;
      case Field::message:
        append_escaped(out, record.text());
        break;
    }
  }
}

// The template is parsed from the member, not from the moved-from parameter. This relies on
// _log_fmt being declared before _template, and a bad format makes this constructor throw.
CustomFormatter::CustomFormatter(std::string log_fmt, bool color)
    : _color(color), _log_fmt(std::move(log_fmt)), _template(_log_fmt) {}

// Each named level is the upper bound of its band, so a level just above INFO is already yellow,
// and one above ERROR is cyan.
std::string_view CustomFormatter::colour_of(int level) {
  if (level <= DEBUG) {
    return GREY;
  }
  if (level <= INFO) {
    return GREEN;
  }
  if (level <= WARNING) {
    return YELLOW;
  }
  if (level <= ERROR) {
    return RED;
  }
  return CYAN;
}

// Builds the coloured format as text only. format_to() does not use it but adds the same codes
// itself, so a change to the wrapping belongs in both.
std::string CustomFormatter::get_format(int log_level) const {
  if (!_color) {
    return _log_fmt;
  }
  std::string out(colour_of(log_level));
  out += _log_fmt;
  out += RESET;
  return out;
}

void CustomFormatter::format_to(const LogRecord& record, std::string& out) const {
  if (_color) {
    out += colour_of(record.level);
  }
  _template.fill(record, out);
  // The reset comes before the exception text, which keeps that text uncoloured. No line feed is
  // added at the end; that is left to the caller.
  if (_color) {
    out += RESET;
  }
  if (!record.exc_text.empty()) {
    out += '\n';
    out += record.exc_text;
  }
}

std::string CustomFormatter::format(const LogRecord& record) const {
  std::string out;
  format_to(record, out);
  return out;
}

}  // namespace dcf::log
