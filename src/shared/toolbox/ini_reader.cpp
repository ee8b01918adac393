#include "toolbox/ini_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <set>

#include "toolbox/repr.hpp"
#include "toolbox/text.hpp"
#include "toolbox/utf8.hpp"

namespace dcf::toolbox {
namespace {

constexpr int MAX_INTERPOLATION_DEPTH = 10;

void rstrip_in_place(std::string& text) {
  text.resize(rstrip(text).size());
}

std::string line_number(int lineno) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%2d", lineno);
  return buf;
}

// Position of the first byte that is not valid UTF-8, or npos.
size_t invalid_utf8_at(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t at = pos;
    if (utf8::decode(text, pos) == utf8::INVALID) {
      return at;
    }
  }
  return std::string_view::npos;
}

// Removes "%%" and well-formed "%(name)s" references; what is left must hold no "%".
std::optional<size_t> stray_percent(std::string_view value) {
  std::string escaped;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '%' && i + 1 < value.size() && value[i + 1] == '%') {
      ++i;
    } else {
      escaped += value[i];
    }
  }
  std::string rest;
  for (size_t i = 0; i < escaped.size();) {
    if (escaped.compare(i, 2, "%(") == 0) {
      const size_t close = escaped.find(')', i + 2);
      if (close != std::string::npos && close > i + 2 && close + 1 < escaped.size() &&
          escaped[close + 1] == 's') {
        i = close + 2;
        continue;
      }
    }
    rest += escaped[i++];
  }
  const size_t p = rest.find('%');
  if (p == std::string::npos) {
    return std::nullopt;
  }
  return p;
}

// The whole file; false when it cannot be opened or read (a folder, no permission).
bool read_file(const std::string& path, std::string& text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  char buf[8192];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) {
      break;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return ok;
}

const std::string* find_in(const IniReader::Items& items, std::string_view name) {
  for (const auto& [key, value] : items) {
    if (key == name) {
      return &value;
    }
  }
  return nullptr;
}

}  // namespace

NoSectionError::NoSectionError(const std::string& section)
    : IniError("No section: " + py_repr_str(section)), _section(section) {}

NoOptionError::NoOptionError(const std::string& option, const std::string& section)
    : IniError("No option " + py_repr_str(option) + " in section: " + py_repr_str(section)),
      _option(option),
      _section(section) {}

bool IniReader::read(const std::string& path) {
  std::string text;
  if (!read_file(path, text)) {
    return false;
  }
  if (const size_t bad = invalid_utf8_at(text); bad != std::string::npos) {
    char byte[8];
    std::snprintf(byte, sizeof byte, "0x%02x", static_cast<unsigned char>(text[bad]));
    throw dcf::ValueError("'utf-8' codec can't decode byte " + std::string(byte) + " in position " +
                          std::to_string(bad) + " of " + py_repr_str(path));
  }
  // Universal newlines: "\r\n" and a lone "\r" end a line as "\n" does.
  std::string normalized;
  normalized.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      normalized += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') {
        ++i;
      }
    } else {
      normalized += text[i];
    }
  }
  parse(normalized, path);
  return true;
}

void IniReader::read_string(std::string_view text, const std::string& source) {
  parse(text, source);
}

void IniReader::parse(std::string_view text, const std::string& source) {
  // Parsed into a copy so that a failed read leaves the reader as it was.
  Items defaults = _defaults;
  std::vector<Section> sections = _sections;
  constexpr size_t DEFAULTS = static_cast<size_t>(-1);
  auto options_of = [&](size_t index) -> Items& {
    return index == DEFAULTS ? defaults : sections[index].options;
  };

  std::set<std::string> sections_added;
  std::set<std::pair<std::string, std::string>> options_added;
  std::vector<std::pair<size_t, size_t>> multiline;  // (section, option) values to finish
  std::optional<size_t> cursect;
  std::string sectname;
  constexpr size_t kNoOption = static_cast<size_t>(-1);
  size_t curopt = kNoOption;  // the option that continuation lines extend
  size_t indent_level = 0;
  std::string parse_errors;  // empty, or the message of the ParsingError to throw at the end

  int lineno = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t eol = text.find('\n', pos);
    const size_t next = eol == std::string_view::npos ? text.size() : eol + 1;
    const std::string_view line = text.substr(pos, next - pos);
    pos = next;
    ++lineno;

    const std::string_view value = strip(line);
    if (value.empty() || value.front() == '#' || value.front() == ';') {
      // An empty line inside a value is part of it; a comment line never is.
      if (value.empty() && cursect && curopt != kNoOption) {
        options_of(*cursect)[curopt].second += '\n';
      }
      continue;
    }
    const size_t cur_indent = line.size() - lstrip(line).size();
    if (cursect && curopt != kNoOption && cur_indent > indent_level) {
      auto& stored = options_of(*cursect)[curopt].second;
      stored += '\n';
      stored += value;
      continue;
    }
    indent_level = cur_indent;

    const size_t close = value.front() == '[' ? value.rfind(']') : std::string_view::npos;
    if (close != std::string_view::npos && close >= 2) {
      sectname = std::string(value.substr(1, close - 1));
      curopt = kNoOption;
      if (sectname == DEFAULT_SECTION) {
        cursect = DEFAULTS;
        continue;
      }
      auto found = std::find_if(sections.begin(), sections.end(),
                                [&](const Section& s) { return s.name == sectname; });
      if (found != sections.end()) {
        if (sections_added.count(sectname) != 0) {
          throw DuplicateSectionError("While reading from " + py_repr_str(source) + " [line " +
                                      line_number(lineno) + "]: section " + py_repr_str(sectname) +
                                      " already exists");
        }
        cursect = static_cast<size_t>(found - sections.begin());
      } else {
        sections.push_back(Section{sectname, {}});
        cursect = sections.size() - 1;
      }
      sections_added.insert(sectname);
      continue;
    }
    if (!cursect) {
      throw MissingSectionHeaderError(
          "File contains no section headers.\nfile: " + py_repr_str(source) +
          ", line: " + std::to_string(lineno) + "\n" + py_repr_str(line));
    }
    const size_t delim = value.find_first_of("=:");
    const bool bad_line = delim == std::string_view::npos || strip(value.substr(0, delim)).empty();
    if (bad_line) {
      if (parse_errors.empty()) {
        parse_errors = "Source contains parsing errors: " + py_repr_str(source);
      }
      parse_errors += "\n\t[line " + line_number(lineno) + "]: " + py_repr_str(line);
      if (delim == std::string_view::npos) {
        continue;  // the option above may still be continued
      }
    }
    std::string optname = lower(strip(value.substr(0, delim)));
    if (!options_added.insert({sectname, optname}).second) {
      throw DuplicateOptionError("While reading from " + py_repr_str(source) + " [line " +
                                 line_number(lineno) + "]: option " + py_repr_str(optname) +
                                 " in section " + py_repr_str(sectname) + " already exists");
    }
    std::string optval(strip(value.substr(delim + 1)));
    Items& items = options_of(*cursect);
    auto found = std::find_if(items.begin(), items.end(),
                              [&](const auto& item) { return item.first == optname; });
    if (found != items.end()) {
      found->second = std::move(optval);
    } else {
      items.emplace_back(std::move(optname), std::move(optval));
      found = items.end() - 1;
    }
    curopt = static_cast<size_t>(found - items.begin());
    multiline.emplace_back(*cursect, curopt);
    if (bad_line) {
      curopt = kNoOption;  // a nameless option takes no continuation lines
    }
  }

  if (!parse_errors.empty()) {
    throw ParsingError(parse_errors);
  }
  // Empty lines at the end of a value are dropped.
  for (const auto& [section, option] : multiline) {
    rstrip_in_place(options_of(section)[option].second);
  }
  _defaults = std::move(defaults);
  _sections = std::move(sections);
}

const IniReader::Section* IniReader::find_section(std::string_view name) const {
  for (const auto& section : _sections) {
    if (section.name == name) {
      return &section;
    }
  }
  return nullptr;
}

IniReader::Section* IniReader::find_section(std::string_view name) {
  return const_cast<Section*>(std::as_const(*this).find_section(name));
}

std::vector<std::string> IniReader::sections() const {
  std::vector<std::string> names;
  names.reserve(_sections.size());
  for (const auto& section : _sections) {
    names.push_back(section.name);
  }
  return names;
}

bool IniReader::has_section(std::string_view section) const {
  return find_section(section) != nullptr;
}

std::vector<std::string> IniReader::options(std::string_view section) const {
  const Section* found = find_section(section);
  if (found == nullptr) {
    throw NoSectionError(std::string(section));
  }
  std::vector<std::string> names;
  names.reserve(found->options.size() + _defaults.size());
  for (const auto& item : found->options) {
    names.push_back(item.first);
  }
  for (const auto& item : _defaults) {
    if (find_in(found->options, item.first) == nullptr) {
      names.push_back(item.first);
    }
  }
  return names;
}

bool IniReader::has_option(std::string_view section, std::string_view option) const {
  const std::string name = lower(option);
  if (section.empty() || section == DEFAULT_SECTION) {
    return find_in(_defaults, name) != nullptr;
  }
  const Section* found = find_section(section);
  return found != nullptr &&
         (find_in(found->options, name) != nullptr || find_in(_defaults, name) != nullptr);
}

// The raw value of an option as the section sees it (its own, else DEFAULT's); throws for an
// unknown section, nullptr for an unknown option.
const std::string* IniReader::find_value(std::string_view section,
                                         const std::string& option) const {
  if (section != DEFAULT_SECTION) {
    const Section* found = find_section(section);
    if (found == nullptr) {
      throw NoSectionError(std::string(section));
    }
    if (const std::string* value = find_in(found->options, option)) {
      return value;
    }
  }
  return find_in(_defaults, option);
}

std::string IniReader::get_raw(std::string_view section, std::string_view option) const {
  const std::string name = lower(option);
  const std::string* value = find_value(section, name);
  if (value == nullptr) {
    throw NoOptionError(name, std::string(section));
  }
  return *value;
}

std::string IniReader::get(std::string_view section, std::string_view option) const {
  const std::string name = lower(option);
  const std::string* value = find_value(section, name);
  if (value == nullptr) {
    throw NoOptionError(name, std::string(section));
  }
  if (!_options.interpolation || value->find('%') == std::string::npos) {
    return *value;
  }
  std::string out;
  std::size_t budget = MAX_INTERPOLATION_WORK;
  interpolate(section, name, *value, *value, 1, budget, out);
  return out;
}

void IniReader::interpolate(std::string_view section, const std::string& option,
                            std::string_view rest, const std::string& raw, int depth,
                            std::size_t& budget, std::string& out) const {
  if (depth > MAX_INTERPOLATION_DEPTH) {
    throw InterpolationDepthError("Recursion limit exceeded in value substitution: option " +
                                  py_repr_str(option) + " in section " + py_repr_str(section) +
                                  " contains an interpolation key which cannot be substituted in " +
                                  std::to_string(MAX_INTERPOLATION_DEPTH) +
                                  " steps. Raw value: " + py_repr_str(raw));
  }
  // Each character of a reference and of the text it resolves to costs one unit of the budget.
  const auto spend = [&](size_t units) {
    if (units > budget) {
      throw InterpolationError("Value substitution too large: option " + py_repr_str(option) +
                               " in section " + py_repr_str(section) + " needs more than " +
                               std::to_string(MAX_INTERPOLATION_WORK) +
                               " characters. Raw value: " + py_repr_str(raw));
    }
    budget -= units;
  };
  while (!rest.empty()) {
    const size_t p = rest.find('%');
    if (p == std::string_view::npos) {
      spend(rest.size());
      out += rest;
      return;
    }
    spend(p);
    out += rest.substr(0, p);
    rest.remove_prefix(p);
    const char c = rest.size() > 1 ? rest[1] : '\0';
    if (c == '%') {
      spend(1);
      out += '%';
      rest.remove_prefix(2);
    } else if (c == '(') {
      const size_t close = rest.find(')', 2);
      if (close == std::string_view::npos || close == 2 || close + 1 >= rest.size() ||
          rest[close + 1] != 's') {
        throw InterpolationSyntaxError("bad interpolation variable reference " + py_repr_str(rest));
      }
      spend(close + 2);
      const std::string var = lower(rest.substr(2, close - 2));
      rest.remove_prefix(close + 2);
      const std::string* value = find_value(section, var);
      if (value == nullptr) {
        throw InterpolationMissingOptionError(
            "Bad value substitution: option " + py_repr_str(option) + " in section " +
            py_repr_str(section) + " contains an interpolation key " + py_repr_str(var) +
            " which is not a valid option name. Raw value: " + py_repr_str(raw));
      }
      if (value->find('%') != std::string::npos) {
        interpolate(section, option, *value, raw, depth + 1, budget, out);
      } else {
        spend(value->size());
        out += *value;
      }
    } else {
      throw InterpolationSyntaxError("'%' must be followed by '%' or '(', found: " +
                                     py_repr_str(rest));
    }
  }
}

IniReader::Items IniReader::items(std::string_view section) const {
  const Items* own = nullptr;
  if (section != DEFAULT_SECTION) {
    const Section* found = find_section(section);
    if (found == nullptr) {
      throw NoSectionError(std::string(section));
    }
    own = &found->options;
  }
  Items out;
  out.reserve(_defaults.size() + (own ? own->size() : 0));
  for (const auto& item : _defaults) {
    out.emplace_back(item.first, get(section, item.first));
  }
  if (own != nullptr) {
    for (const auto& item : *own) {
      if (find_in(_defaults, item.first) == nullptr) {
        out.emplace_back(item.first, get(section, item.first));
      }
    }
  }
  return out;
}

void IniReader::add_section(const std::string& section) {
  if (section == DEFAULT_SECTION) {
    throw dcf::ValueError("Invalid section name: " + py_repr_str(section));
  }
  if (find_section(section) != nullptr) {
    throw DuplicateSectionError("Section " + py_repr_str(section) + " already exists");
  }
  _sections.push_back(Section{section, {}});
}

IniReader::Items& IniReader::options_for_write(std::string_view section) {
  if (section.empty() || section == DEFAULT_SECTION) {
    return _defaults;
  }
  Section* found = find_section(section);
  if (found == nullptr) {
    throw NoSectionError(std::string(section));
  }
  return found->options;
}

void IniReader::set(std::string_view section, std::string_view option, std::string value) {
  if (_options.interpolation) {
    if (const auto at = stray_percent(value)) {
      throw dcf::ValueError("invalid interpolation syntax in " + py_repr_str(value) +
                            " at position " + std::to_string(*at));
    }
  }
  Items& items = options_for_write(section);
  std::string name = lower(option);
  for (auto& item : items) {
    if (item.first == name) {
      item.second = std::move(value);
      return;
    }
  }
  items.emplace_back(std::move(name), std::move(value));
}

bool IniReader::remove_option(std::string_view section, std::string_view option) {
  Items& items = options_for_write(section);
  const std::string name = lower(option);
  const auto found = std::find_if(items.begin(), items.end(),
                                  [&](const auto& item) { return item.first == name; });
  if (found == items.end()) {
    return false;
  }
  items.erase(found);
  return true;
}

bool IniReader::remove_section(std::string_view section) {
  const auto found = std::find_if(_sections.begin(), _sections.end(),
                                  [&](const Section& s) { return s.name == section; });
  if (found == _sections.end()) {
    return false;
  }
  _sections.erase(found);
  return true;
}

}  // namespace dcf::toolbox
