#include "toolbox/json_encoder.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "toolbox/errors.hpp"

namespace dcf::toolbox::detail {

void throw_not_serializable(const std::type_info& type) {
  int status = 0;
  const std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
  std::string name = status == 0 && demangled ? demangled.get() : type.name();
  // The class name without its namespaces, as the message shows it.
  if (const auto colon = name.rfind("::"); colon != std::string::npos) {
    name.erase(0, colon + 2);
  }
  throw TypeError("Object of type " + name + " is not JSON serializable");
}

}  // namespace dcf::toolbox::detail
