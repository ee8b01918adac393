#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <utility>

namespace dcf::toolbox {

// The two-way look-up between factory-data tags and the names of the static properties that
// hold them. Class-wide, one per process: filled once by the supervisor before its worker
// threads start, read-only afterwards (so no lock). Entries are only ever added or replaced.
class TagMap {
 public:
  TagMap() = delete;

  // Enters each (tag, property name) pair in order, in both directions; later pairs replace the
  // value under a key they share with earlier ones. Nothing is cleared first.
  template <std::ranges::input_range R>
  static void set_map(const R& tag_map) {
    for (const auto& [tag, cfg] : tag_map) {
      add(tag, cfg);
    }
  }
  static void set_map(
      std::initializer_list<std::pair<std::string_view, std::string_view>> tag_map) {
    for (const auto& [tag, cfg] : tag_map) {
      add(tag, cfg);
    }
  }

  // The tag of a property name, or nullopt. Exact, case-sensitive match.
  static std::optional<std::string> get_tag(std::string_view cfg);
  // The property name of a tag, or nullopt. Exact, case-sensitive match.
  static std::optional<std::string> get_cfg(std::string_view tag);

 private:
  static void add(std::string_view tag, std::string_view cfg);

  using Map = std::map<std::string, std::string, std::less<>>;
  static Map _tag_keyed;  // tag -> property name
  static Map _cfg_keyed;  // property name -> tag
};

}  // namespace dcf::toolbox
