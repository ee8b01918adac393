#include "bluetooth/dbus/signature.hpp"

#include <string_view>

#include "toolbox/errors.hpp"

namespace dcf::bluetooth::dbus {
namespace {

constexpr std::string_view BASIC_TYPES = "ybnqiuxtdsogh";
// The nesting limits the bus itself enforces.
constexpr int MAX_ARRAY_DEPTH = 32;
constexpr int MAX_STRUCT_DEPTH = 32;

[[noreturn]] void bad(std::string_view signature) {
  throw dcf::ValueError("invalid D-Bus signature '" + std::string(signature) + "'");
}

std::size_t parse(std::string_view sig, std::size_t pos, int arrays, int structs) {
  if (pos >= sig.size()) {
    bad(sig);
  }
  const char c = sig[pos];
  if (BASIC_TYPES.find(c) != std::string_view::npos || c == 'v') {
    return 1;
  }
  if (c == 'a') {
    if (arrays + 1 > MAX_ARRAY_DEPTH) {
      bad(sig);
    }
    if (pos + 1 < sig.size() && sig[pos + 1] == '{') {
      // A dictionary entry: a basic key and one complete value type, only as an array element.
      if (pos + 2 >= sig.size() || BASIC_TYPES.find(sig[pos + 2]) == std::string_view::npos) {
        bad(sig);
      }
      const std::size_t value = parse(sig, pos + 3, arrays + 1, structs + 1);
      const std::size_t end = pos + 3 + value;
      if (end >= sig.size() || sig[end] != '}') {
        bad(sig);
      }
      return end + 1 - pos;
    }
    return 1 + parse(sig, pos + 1, arrays + 1, structs);
  }
  if (c == '(') {
    if (structs + 1 > MAX_STRUCT_DEPTH) {
      bad(sig);
    }
    std::size_t at = pos + 1;
    if (at < sig.size() && sig[at] == ')') {
      bad(sig);  // no empty structures
    }
    while (at < sig.size() && sig[at] != ')') {
      at += parse(sig, at, arrays, structs + 1);
    }
    if (at >= sig.size()) {
      bad(sig);
    }
    return at + 1 - pos;
  }
  bad(sig);
}

}  // namespace

std::size_t complete_type_length(std::string_view signature, std::size_t pos) {
  return parse(signature, pos, 0, 0);
}

bool is_single_type(std::string_view signature) {
  try {
    return !signature.empty() && complete_type_length(signature) == signature.size();
  } catch (const dcf::ValueError&) {
    return false;
  }
}

std::vector<std::string> split_signature(std::string_view signature) {
  std::vector<std::string> types;
  for (std::size_t pos = 0; pos < signature.size();) {
    const std::size_t length = complete_type_length(signature, pos);
    types.emplace_back(signature.substr(pos, length));
    pos += length;
  }
  return types;
}

}  // namespace dcf::bluetooth::dbus
