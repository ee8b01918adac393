#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "toolbox/json.hpp"

// The rules shared by every text enumeration of the OCPP vocabulary. A text enumeration is an
// enum class whose members each stand for one exact text on the wire; its table is a
// specialisation of TextEnumInfo. Alias names are further enumerators with the value of the
// member they name, declared after all members.
//
// A member is equal to its wire text and to every text or member of any enumeration with the
// same characters, and hashes as that text, so "A", ChargingRateUnitType::amps and
// UnitOfMeasure::a are one key of a map that uses TextHash and std::equal_to<>. Formatted with
// fmt and written to JSON a member gives its wire text; to_string() gives its printed form
// "ChargePointStatus.suspended_evse".
namespace dcf::ocpp::v16 {

// One member: its enumerator, its member name and the text it stands for.
template <class E>
struct TextMember {
  E member;
  std::string_view name;
  std::string_view text;
};

// One entry of a name table: a member name or an alias name, and the member it names.
template <class E>
struct NamedMember {
  std::string_view name;
  E member;
};

// Specialised for each enumeration with
//   NAME:    the enumeration's name;
//   MEMBERS: the members in definition order, the enumerators 0, 1, 2, ... in that order;
//   NAMES:   every member name, then every alias name, each with its member.
template <class E>
struct TextEnumInfo;

template <class E>
concept TextEnum = std::is_enum_v<E> && requires {
  { TextEnumInfo<E>::NAME } -> std::convertible_to<std::string_view>;
  TextEnumInfo<E>::MEMBERS;
  TextEnumInfo<E>::NAMES;
};

namespace detail {

// A cheap hash of a key: its length and three of its characters, mixed. Collisions only cost a
// further probe.
constexpr std::size_t key_hash(std::string_view key) {
  std::size_t h = key.size();
  if (!key.empty()) {
    h = h * 131 + static_cast<unsigned char>(key.front());
    h = h * 131 + static_cast<unsigned char>(key[key.size() / 2]);
    h = h * 131 + static_cast<unsigned char>(key.back());
  }
  return h * 0x9E3779B97F4A7C15ULL >> 32;
}

constexpr std::size_t table_size(std::size_t keys) {
  std::size_t size = 8;
  while (size < 2 * keys) {
    size *= 2;
  }
  return size;
}

// An open-addressing table from keys (wire texts, names) to values, built by the compiler.
template <class V, std::size_t N>
struct KeyTable {
  static constexpr std::size_t SIZE = table_size(N);
  struct Slot {
    std::string_view key;
    V value;
    bool used;
  };
  std::array<Slot, SIZE> slots{};

  // Adding a key twice stops the compilation: a repeated key is a fault of the table.
  constexpr void add(std::string_view key, V value) {
    std::size_t i = key_hash(key) & (SIZE - 1);
    while (slots[i].used) {
      if (slots[i].key == key) {
        throw "a key table repeats a key (a wire text or a name)";
      }
      i = (i + 1) & (SIZE - 1);
    }
    slots[i] = {key, value, true};
  }

  constexpr std::optional<V> find(std::string_view key) const {
    for (std::size_t i = key_hash(key) & (SIZE - 1);; i = (i + 1) & (SIZE - 1)) {
      const Slot& slot = slots[i];
      if (!slot.used) {
        return std::nullopt;
      }
      if (slot.key == key) {
        return slot.value;
      }
    }
  }
};

// The wire texts for look-up; the table is checked on the way: enumerators in definition order,
// every text once.
template <class E>
constexpr auto make_text_table() {
  const auto& members = TextEnumInfo<E>::MEMBERS;
  KeyTable<E, TextEnumInfo<E>::MEMBERS.size()> table{};
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (static_cast<std::size_t>(members[i].member) != i) {
      throw "text enumeration members must be the enumerators 0, 1, 2, ... in order";
    }
    table.add(members[i].text, members[i].member);
  }
  return table;
}

template <class E>
constexpr auto make_name_table() {
  KeyTable<E, TextEnumInfo<E>::NAMES.size()> table{};
  for (const auto& entry : TextEnumInfo<E>::NAMES) {
    table.add(entry.name, entry.member);
  }
  return table;
}

template <class E>
constexpr auto make_member_list() {
  const auto& members = TextEnumInfo<E>::MEMBERS;
  std::array<E, TextEnumInfo<E>::MEMBERS.size()> list{};
  for (std::size_t i = 0; i < members.size(); ++i) {
    list[i] = members[i].member;
  }
  return list;
}

// Constants: built by the compiler, never on first use.
template <class E>
inline constexpr auto TEXT_TABLE = make_text_table<E>();
template <class E>
inline constexpr auto NAME_TABLE = make_name_table<E>();
template <class E>
inline constexpr auto MEMBER_LIST = make_member_list<E>();

[[noreturn]] void throw_not_a_member(std::string_view value, std::string_view enumeration);
[[noreturn]] void throw_no_such_name(std::string_view name);

}  // namespace detail

// The member's name, also for a member reached through an alias name.
template <TextEnum E>
constexpr std::string_view member_name(E member) {
  const auto i = static_cast<std::size_t>(member);
  return i < TextEnumInfo<E>::MEMBERS.size() ? TextEnumInfo<E>::MEMBERS[i].name
                                             : std::string_view("?");
}

// The exact text that the member stands for on the wire.
template <TextEnum E>
constexpr std::string_view wire_text(E member) {
  const auto i = static_cast<std::size_t>(member);
  return i < TextEnumInfo<E>::MEMBERS.size() ? TextEnumInfo<E>::MEMBERS[i].text
                                             : std::string_view();
}

// The members in definition order, alias names skipped.
template <TextEnum E>
constexpr const auto& enum_members() {
  return detail::MEMBER_LIST<E>;
}

// Every member name and then every alias name, each with its member.
template <TextEnum E>
constexpr const auto& enum_names() {
  return TextEnumInfo<E>::NAMES;
}

// The member whose wire text is `text` (exact, case-sensitive), or none.
template <TextEnum E>
constexpr std::optional<E> find_by_text(std::string_view text) {
  return detail::TEXT_TABLE<E>.find(text);
}

// The member of that member name or alias name, or none. Wire texts are no names.
template <TextEnum E>
constexpr std::optional<E> find_by_name(std::string_view name) {
  return detail::NAME_TABLE<E>.find(name);
}

// The member whose wire text is `text`; dcf::ValueError "'<text>' is not a valid <Enumeration>"
// otherwise.
template <TextEnum E>
E enum_from_text(std::string_view text) {
  if (const auto member = find_by_text<E>(text)) {
    return *member;
  }
  detail::throw_not_a_member(text, TextEnumInfo<E>::NAME);
}

// A member of any enumeration serves as the text that it is.
template <TextEnum E, TextEnum F>
E enum_from_text(F member) {
  return enum_from_text<E>(wire_text(member));
}

// The member of that member name or alias name; dcf::KeyError carrying the name otherwise.
template <TextEnum E>
E enum_from_name(std::string_view name) {
  if (const auto member = find_by_name<E>(name)) {
    return *member;
  }
  detail::throw_no_such_name(name);
}

// The printed form: "ChargePointStatus.suspended_evse".
template <TextEnum E>
std::string to_string(E member) {
  std::string out(TextEnumInfo<E>::NAME);
  out += '.';
  out += member_name(member);
  return out;
}

// JSON: a string holding the wire text. Reading takes an exact wire text (dcf::ValueError for
// any other text, dcf::TypeError for a value that is no string).
template <TextEnum E>
void to_json(toolbox::Json& json, E member) {
  json = wire_text(member);
}

void check_json_text(const toolbox::Json& json);

template <TextEnum E>
void from_json(const toolbox::Json& json, E& member) {
  check_json_text(json);
  member = enum_from_text<E>(json.get_ref<const std::string&>());
}

// Anything that stands for a text: texts, members of any enumeration, and holders that define
// text() (EnumValue).
template <class T>
concept TextLike = std::convertible_to<const T&, std::string_view> || TextEnum<T> ||
    requires(const T& t) {
  { t.text() } -> std::convertible_to<std::string_view>;
};

template <TextLike T>
constexpr std::string_view text_of(const T& value) {
  if constexpr (TextEnum<T>) {
    return wire_text(value);
  } else if constexpr (std::convertible_to<const T&, std::string_view>) {
    return std::string_view(value);
  } else {
    return value.text();
  }
}

namespace detail {
template <class T>
concept PlainText = std::convertible_to<const T&, std::string_view>;
}

// Equality by wire text between members of different enumerations, members and texts, and
// holders. Members of one enumeration compare as enumerators (the same thing, since each wire
// text belongs to one member).
template <TextLike A, TextLike B>
requires(!(detail::PlainText<A> && detail::PlainText<B>)&&!(std::same_as<A, B> &&
                                                            TextEnum<A>)) constexpr bool
operator==(const A& a, const B& b) {
  return text_of(a) == text_of(b);
}

// Hashes anything text-like as its text; with std::equal_to<> it makes members, holders and
// texts one key: std::unordered_map<std::string, V, TextHash, std::equal_to<>>.
struct TextHash {
  using is_transparent = void;
  template <TextLike T>
  std::size_t operator()(const T& value) const noexcept {
    return std::hash<std::string_view>{}(text_of(value));
  }
};

}  // namespace dcf::ocpp::v16

// A member hashes as its wire text in every standard container too.
template <dcf::ocpp::v16::TextEnum E>
struct std::hash<E> {
  std::size_t operator()(E member) const noexcept {
    return std::hash<std::string_view>{}(dcf::ocpp::v16::wire_text(member));
  }
};

// Inserted into a formatted text, a member gives its wire text.
template <dcf::ocpp::v16::TextEnum E>
struct fmt::formatter<E> : fmt::formatter<std::string_view> {
  auto format(E member, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(dcf::ocpp::v16::wire_text(member), ctx);
  }
};
