#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "ocpp/v16/families.hpp"

// Walks record types and builds, for any record, a field dictionary with every field set.
namespace dcf::ocpp::v16::testing {

// Calls visit.template operator()<R>() for every type R of a std::tuple type list.
template <class List, class Visit>
constexpr void for_each_type(Visit&& visit) {
  [&]<class... Types>(std::type_identity<std::tuple<Types...>>) {
    (visit.template operator()<Types>(), ...);
  }(std::type_identity<List>{});
}

template <class T>
toolbox::Json sample_value();

// Every field set: integers 7, decimals 2.5, booleans true, texts "text", loose JSON a small
// object, enumeration fields the last member's text, nested records their own full dictionary.
template <VocabularyRecord R>
toolbox::Json full_field_dict() {
  toolbox::Json dict = toolbox::Json::object();
  std::apply(
      [&](const auto&... field) {
        ((dict[std::string(field.name)] =
              sample_value<typename std::remove_cvref_t<decltype(field)>::Type>()),
         ...);
      },
      RecordInfo<R>::FIELDS);
  return dict;
}

template <class T>
toolbox::Json sample_value() {
  if constexpr (detail::IsOptional<T>::value) {
    return sample_value<typename T::value_type>();
  } else if constexpr (detail::IsNested<T>::value) {
    using Record = std::remove_cvref_t<decltype(*std::declval<T>().record())>;
    return full_field_dict<Record>();
  } else if constexpr (detail::IsVector<T>::value) {
    return toolbox::Json::array({sample_value<typename T::value_type>()});
  } else if constexpr (detail::IsEnumValue<T>::value) {
    return toolbox::Json(wire_text(enum_members<typename T::Enum>().back()));
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return 7;
  } else if constexpr (std::is_same_v<T, double>) {
    return 2.5;
  } else if constexpr (std::is_same_v<T, bool>) {
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "text";
  } else {
    return toolbox::Json{{"hash_algorithm", "SHA256"}, {"values", {1, 2.5, nullptr}}};
  }
}

// Puts the member itself (not its text) into every enumeration field of a record, as the
// station's own code builds records.
template <VocabularyRecord R>
void use_members(R& record) {
  const auto set = [&](const auto& field) {
    auto& value = record.*(field.member);
    using T = std::remove_cvref_t<decltype(value)>;
    if constexpr (detail::IsEnumValue<T>::value) {
      value = enum_members<typename T::Enum>().back();
    } else if constexpr (detail::IsOptional<T>::value) {
      if constexpr (detail::IsEnumValue<typename T::value_type>::value) {
        value = enum_members<typename T::value_type::Enum>().back();
      }
    }
  };
  std::apply([&](const auto&... field) { (set(field), ...); }, RecordInfo<R>::FIELDS);
}

}  // namespace dcf::ocpp::v16::testing
