// The INI reader on arbitrary text with interpolation on: a read and every look-up after it
// either succeed or fail with an error of the system's own family, and a failed read leaves the
// reader as it was.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tests/fuzz/fuzz_check.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/ini_reader.hpp"

namespace {

using dcf::fuzz::require;
using dcf::toolbox::IniReader;

void look_up_all(const IniReader& reader, std::string_view section) {
  IniReader::Items items;
  bool resolved = true;
  try {
    items = reader.items(section);
  } catch (const dcf::Error&) {
    resolved = false;
  }
  std::vector<std::string> names;
  if (section == IniReader::DEFAULT_SECTION) {
    for (const auto& item : reader.defaults()) {
      names.push_back(item.first);
    }
  } else {
    names = reader.options(section);
  }
  for (const auto& name : names) {
    require(reader.has_option(section, name), "a listed option is not there");
    const std::string raw = reader.get_raw(section, name);
    try {
      const std::string value = reader.get(section, name);
      require(raw.find('%') != std::string::npos || value == raw,
              "a value without references changed when read");
    } catch (const dcf::Error&) {
      resolved = false;
    }
  }
  if (resolved) {
    for (const auto& [name, value] : items) {
      require(reader.get(section, name) == value, "items() and get() disagree");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  IniReader reader;
  reader.read_string("[first]\nkept = yes\n");
  try {
    reader.read_string(text);
  } catch (const dcf::Error&) {
    require(reader.sections() == std::vector<std::string>{"first"} && reader.defaults().empty() &&
                reader.options("first") == std::vector<std::string>{"kept"},
            "a failed read changed the reader");
    return 0;
  }
  look_up_all(reader, IniReader::DEFAULT_SECTION);
  for (const auto& section : reader.sections()) {
    look_up_all(reader, section);
  }
  return 0;
}
