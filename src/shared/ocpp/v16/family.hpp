#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>

#include "ocpp/v16/record.hpp"
#include "ocpp/v16/text_enum.hpp"
#include "toolbox/json.hpp"

namespace dcf::ocpp::v16 {

namespace detail {

[[noreturn]] void throw_no_such_payload(std::string_view name);

template <class Payload, class R>
Payload build_payload(const toolbox::Json& dict) {
  return R::from_field_dict(dict);
}

template <class Entries>
constexpr auto make_payload_index(const Entries& entries) {
  KeyTable<std::size_t, std::tuple_size_v<Entries>> index{};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    index.add(entries[i].name, i);
  }
  return index;
}

}  // namespace detail

// A family of payload records (requests or responses), as a list of record types in declaration
// order. At run time it finds a record type by its exact name ("BootNotificationPayload") and
// builds the record from a field dictionary: the outbound queue stores a request as its name and
// field dictionary and rebuilds it here. A record of the family is held as a Payload.
template <class... Records>
struct PayloadFamily {
  using Payload = std::variant<Records...>;
  using Types = std::tuple<Records...>;  // the record types, as a list of types

  struct Entry {
    std::string_view name;    // the record's name
    std::string_view action;  // the name less "Payload"
    Payload (*from_field_dict)(const toolbox::Json& dict);
  };

  static constexpr std::array<Entry, sizeof...(Records)> ENTRIES{
      {Entry{Records::NAME, Records::ACTION, &detail::build_payload<Payload, Records>}...}};
  static constexpr auto INDEX = detail::make_payload_index(ENTRIES);

  // The entry of that exact record name, or nullptr.
  static constexpr const Entry* find(std::string_view name) {
    const auto index = INDEX.find(name);
    return index ? &ENTRIES[*index] : nullptr;
  }

  // The record of that name built from `dict` (dcf::TypeError as the record's from_field_dict
  // raises it); dcf::KeyError carrying the name when the family has no such record.
  static Payload from_field_dict(std::string_view name, const toolbox::Json& dict) {
    const Entry* entry = find(name);
    if (entry == nullptr) {
      detail::throw_no_such_payload(name);
    }
    return entry->from_field_dict(dict);
  }
};

// What every record of a family offers, on the record a Payload holds.
template <VocabularyRecord... Records>
toolbox::Json to_field_dict(const std::variant<Records...>& payload) {
  return std::visit([](const auto& record) { return record.to_field_dict(); }, payload);
}

template <VocabularyRecord... Records>
std::string_view payload_name(const std::variant<Records...>& payload) {
  return std::visit([](const auto& record) { return std::remove_cvref_t<decltype(record)>::NAME; },
                    payload);
}

template <VocabularyRecord... Records>
std::string_view payload_action(const std::variant<Records...>& payload) {
  return std::visit(
      [](const auto& record) { return std::remove_cvref_t<decltype(record)>::ACTION; }, payload);
}

template <VocabularyRecord... Records>
std::string repr(const std::variant<Records...>& payload) {
  return std::visit([](const auto& record) { return record.repr(); }, payload);
}

}  // namespace dcf::ocpp::v16
