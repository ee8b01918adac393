#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "toolbox/errors.hpp"

namespace dcf::toolbox {

// Errors of the INI reader. what() is the fixed text shown above each class, with the names,
// file and line of the fault filled in.
class IniError : public dcf::Error {
 public:
  using dcf::Error::Error;
};

// "No section: 'INTERNAL'"
class NoSectionError : public IniError {
 public:
  explicit NoSectionError(const std::string& section);
  const std::string& section() const { return _section; }

 private:
  std::string _section;
};

// "No option 'n_connectors' in section: 'INTERNAL'"
class NoOptionError : public IniError {
 public:
  NoOptionError(const std::string& option, const std::string& section);
  const std::string& option() const { return _option; }
  const std::string& section() const { return _section; }

 private:
  std::string _option;
  std::string _section;
};

class DuplicateSectionError : public IniError {
 public:
  using IniError::IniError;
};

class DuplicateOptionError : public IniError {
 public:
  using IniError::IniError;
};

// One or more lines that are neither header, option, comment nor continuation; what() lists
// them all.
class ParsingError : public IniError {
 public:
  using IniError::IniError;
};

// Text before the first section header.
class MissingSectionHeaderError : public ParsingError {
 public:
  using ParsingError::ParsingError;
};

// A value whose %-references cannot be resolved.
class InterpolationError : public IniError {
 public:
  using IniError::IniError;
};

class InterpolationSyntaxError : public InterpolationError {
 public:
  using InterpolationError::InterpolationError;
};

class InterpolationMissingOptionError : public InterpolationError {
 public:
  using InterpolationError::InterpolationError;
};

class InterpolationDepthError : public InterpolationError {
 public:
  using InterpolationError::InterpolationError;
};

// The INI reader of the system's configuration files, with these rules: section names keep
// their case, option names are folded to lower case (ASCII), "=" or ":" separates name and
// value, whole-line comments start with "#" or ";" (no inline comments), deeper-indented lines
// continue a value, the DEFAULT section is seen in every section, and a repeated section or
// option or text before the first header fails the read.
// With interpolation on (the default), values are resolved when read: "%%" is one "%" and
// "%(name)s" the value of that option in the same section or DEFAULT, nested up to 10 deep.
// A value whose resolution would read and write more than MAX_INTERPOLATION_WORK characters of
// references and text (a few lines referring to each other many times over grow exponentially)
// fails with InterpolationError instead of exhausting time and memory.
class IniReader {
 public:
  struct Options {
    bool interpolation = true;
  };
  using Items = std::vector<std::pair<std::string, std::string>>;

  static constexpr std::string_view DEFAULT_SECTION = "DEFAULT";
  static constexpr std::size_t MAX_INTERPOLATION_WORK = std::size_t{1} << 20;

  IniReader() = default;
  explicit IniReader(Options options) : _options(options) {}

  // Reads a file; a file that cannot be opened is skipped silently. Returns whether it was read.
  // A file that is not valid UTF-8 throws dcf::ValueError.
  bool read(const std::string& path);
  // Reads text; `source` names it in error messages.
  void read_string(std::string_view text, const std::string& source = "<string>");

  // Section names in file order, DEFAULT excluded.
  std::vector<std::string> sections() const;
  bool has_section(std::string_view section) const;
  // The section's own option names, then those of DEFAULT that it lacks.
  std::vector<std::string> options(std::string_view section) const;
  // Whether the option is in the section or in DEFAULT (empty name or DEFAULT: DEFAULT only).
  bool has_option(std::string_view section, std::string_view option) const;
  // The option's value, references resolved. Section DEFAULT gives the default section.
  std::string get(std::string_view section, std::string_view option) const;
  // The option's value as stored, references unresolved.
  std::string get_raw(std::string_view section, std::string_view option) const;
  // (name, value) pairs: DEFAULT's options first, then the section's own, values resolved.
  Items items(std::string_view section) const;
  // DEFAULT's options as stored.
  const Items& defaults() const { return _defaults; }

  // Adds an empty section. DEFAULT is refused (dcf::ValueError), an existing one too.
  void add_section(const std::string& section);
  // Sets an option (section DEFAULT or empty: the default section). With interpolation on, a
  // value whose "%" is neither "%%" nor a reference is refused with dcf::ValueError.
  void set(std::string_view section, std::string_view option, std::string value);
  // Remove and tell whether there was something to remove.
  bool remove_option(std::string_view section, std::string_view option);
  bool remove_section(std::string_view section);

 private:
  struct Section {
    std::string name;
    Items options;
  };

  const Section* find_section(std::string_view name) const;
  Section* find_section(std::string_view name);
  Items& options_for_write(std::string_view section);
  const std::string* find_value(std::string_view section, const std::string& option) const;
  void interpolate(std::string_view section, const std::string& option, std::string_view value,
                   const std::string& raw, int depth, std::size_t& budget, std::string& out) const;
  void parse(std::string_view text, const std::string& source);

  Options _options;
  Items _defaults;
  std::vector<Section> _sections;
};

}  // namespace dcf::toolbox
