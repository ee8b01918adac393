#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "ocpp/v16/enums.hpp"

// Every text enumeration of the vocabulary seen through one run-time shape, so that tables of
// cases can name the enumeration by its name.
namespace dcf::ocpp::v16::testing {

struct EnumView {
  std::string_view name;
  std::vector<std::pair<std::string_view, std::string_view>> members;  // member name, wire text
  std::vector<std::pair<std::string_view, std::string_view>> names;    // name, its member's name
  std::function<std::string_view(std::string_view)> from_text;         // member name; throws
  std::function<std::string_view(std::string_view)> from_name;         // member name; throws
};

template <TextEnum E>
EnumView view_of() {
  EnumView view{TextEnumInfo<E>::NAME, {}, {}, {}, {}};
  for (E member : enum_members<E>()) {
    view.members.emplace_back(member_name(member), wire_text(member));
  }
  for (const auto& entry : enum_names<E>()) {
    view.names.emplace_back(entry.name, member_name(entry.member));
  }
  view.from_text = [](std::string_view text) { return member_name(enum_from_text<E>(text)); };
  view.from_name = [](std::string_view name) { return member_name(enum_from_name<E>(name)); };
  return view;
}

// Keyed by enumeration name; also in model order in `ordered`.
struct EnumCatalog {
  std::vector<EnumView> ordered;
  std::map<std::string_view, EnumView> by_name;
};

inline EnumCatalog make_enum_catalog() {
  EnumCatalog catalog;
  std::apply(
      [&](auto... members) { (catalog.ordered.push_back(view_of<decltype(members)>()), ...); },
      TextEnums{});
  for (const auto& view : catalog.ordered) {
    catalog.by_name.emplace(view.name, view);
  }
  return catalog;
}

}  // namespace dcf::ocpp::v16::testing
