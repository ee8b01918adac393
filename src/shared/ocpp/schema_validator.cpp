#include "ocpp/schema_validator.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "ocpp/frame_redaction.hpp"
#include "ocpp/json_equality.hpp"
#include "ocpp/schema_numbers.hpp"
#include "toolbox/misc/datetime.hpp"
#include "toolbox/repr.hpp"
#include "toolbox/utf8.hpp"

namespace dcf::ocpp {

namespace {

enum class Keyword {
  Type,
  Properties,
  Required,
  AdditionalProperties,
  Enum,
  MaxLength,
  MinLength,
  Minimum,
  Maximum,
  MultipleOf,
  Items,
  Format,
};

constexpr std::array<std::pair<std::string_view, Keyword>, 12> CHECKED_KEYWORDS = {{
    {"type", Keyword::Type},
    {"properties", Keyword::Properties},
    {"required", Keyword::Required},
    {"additionalProperties", Keyword::AdditionalProperties},
    {"enum", Keyword::Enum},
    {"maxLength", Keyword::MaxLength},
    {"minLength", Keyword::MinLength},
    {"minimum", Keyword::Minimum},
    {"maximum", Keyword::Maximum},
    {"multipleOf", Keyword::MultipleOf},
    {"items", Keyword::Items},
    {"format", Keyword::Format},
}};

// Keywords that check nothing themselves: annotations, and the exclusive flags that minimum and
// maximum read.
constexpr std::array<std::string_view, 6> PASSIVE_KEYWORDS = {
    "$schema", "id", "title", "description", "exclusiveMinimum", "exclusiveMaximum"};

// The most bytes of a failing value that a message quotes.
constexpr std::size_t QUOTED_VALUE_LIMIT = 1024;

// The one format that is checked; any other is carried.
constexpr std::string_view DATE_TIME = "date-time";

std::string_view keyword_name(Keyword keyword) {
  for (const auto& [name, k] : CHECKED_KEYWORDS) {
    if (k == keyword) {
      return name;
    }
  }
  return "";
}

// The JSON types of draft 4, as bits.
enum TypeBit : uint8_t {
  ARRAY = 1,
  BOOLEAN = 2,
  INTEGER = 4,
  NUMBER = 8,
  NULL_TYPE = 16,
  OBJECT = 32,
  STRING = 64,
};

constexpr std::array<std::pair<std::string_view, uint8_t>, 7> TYPE_NAMES = {{
    {"array", ARRAY},
    {"boolean", BOOLEAN},
    {"integer", INTEGER},
    {"number", NUMBER},
    {"null", NULL_TYPE},
    {"object", OBJECT},
    {"string", STRING},
}};

// A number written with a fraction or an exponent is no integer; a boolean is no number.
bool has_type(const Json& value, uint8_t types) {
  switch (value.type()) {
    case Json::value_t::array:
      return (types & ARRAY) != 0;
    case Json::value_t::boolean:
      return (types & BOOLEAN) != 0;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return (types & (INTEGER | NUMBER)) != 0;
    case Json::value_t::number_float:
      return (types & NUMBER) != 0;
    case Json::value_t::null:
      return (types & NULL_TYPE) != 0;
    case Json::value_t::object:
      return (types & OBJECT) != 0;
    case Json::value_t::string:
      return (types & STRING) != 0;
    default:
      return false;
  }
}

std::string member_piece(std::string_view name) {
  return "[" + toolbox::py_repr_str(name) + "]";
}

// The failing member as a reader names it: "expiryDate",
// "chargingSchedule.chargingSchedulePeriod[0]".
std::string field_text(const std::vector<std::string>& reversed) {
  std::string text;
  for (auto it = reversed.rbegin(); it != reversed.rend(); ++it) {
    if (!text.empty() && !it->starts_with("[")) {
      text += '.';
    }
    text += *it;
  }
  return text;
}

// The station reads every text that passes with safe_str_to_utc, so the two never disagree.
bool is_date_time(const std::string& text) {
  return toolbox::read_internet_date_time(text).has_value();
}

std::string path_text(std::vector<std::string> reversed) {
  std::string text;
  for (auto it = reversed.rbegin(); it != reversed.rend(); ++it) {
    text += *it;
  }
  return text;
}

}  // namespace

struct SchemaValidator::Node {
  const Json* schema = nullptr;
  std::vector<Keyword> checks;  // in the order the document writes them
  uint8_t types = 0;
  const Json* type_names = nullptr;
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> properties;
  const Json* required = nullptr;
  bool additional_allowed = true;
  std::unique_ptr<Node> additional_schema;
  const Json* enum_values = nullptr;
  uint64_t max_length = 0;
  uint64_t min_length = 0;
  const Json* minimum = nullptr;
  bool exclusive_minimum = false;
  const Json* maximum = nullptr;
  bool exclusive_maximum = false;
  const Json* multiple_of = nullptr;
  std::unique_ptr<Node> items;
  bool date_time = false;

  bool is_property(const std::string& name) const {
    return std::any_of(properties.begin(), properties.end(),
                       [&](const auto& property) { return property.first == name; });
  }
};

namespace {

using Node = SchemaValidator::Node;

// Builds the nodes of a schema document; `_path` is where the schema being built stands, for the
// refusal texts.
class Builder {
 public:
  std::unique_ptr<Node> build(const Json& schema) {
    if (!schema.is_object()) {
      refuse("A schema must be an object, not " + toolbox::py_repr(schema));
    }
    auto node = std::make_unique<Node>();
    node->schema = &schema;
    for (const auto& [name, value] : schema.items()) {
      if (std::find(PASSIVE_KEYWORDS.begin(), PASSIVE_KEYWORDS.end(), name) !=
          PASSIVE_KEYWORDS.end()) {
        if ((name == "exclusiveMinimum" || name == "exclusiveMaximum") && !value.is_boolean()) {
          refuse_value(name, "a boolean");
        }
        continue;
      }
      const auto known = std::find_if(CHECKED_KEYWORDS.begin(), CHECKED_KEYWORDS.end(),
                                      [&](const auto& entry) { return entry.first == name; });
      if (known == CHECKED_KEYWORDS.end()) {
        refuse("Unsupported keyword " + toolbox::py_repr_str(name));
      }
      read_keyword(*node, known->second, name, value);
      node->checks.push_back(known->second);
    }
    node->exclusive_minimum = schema.value("exclusiveMinimum", false);
    node->exclusive_maximum = schema.value("exclusiveMaximum", false);
    return node;
  }

 private:
  void read_keyword(Node& node, Keyword keyword, const std::string& name, const Json& value) {
    switch (keyword) {
      case Keyword::Type:
        read_types(node, value);
        break;
      case Keyword::Properties:
        if (!value.is_object()) {
          refuse_value(name, "an object of schemas");
        }
        for (const auto& [property, schema] : value.items()) {
          _path.push_back("['properties']" + member_piece(property));
          node.properties.emplace_back(property, build(schema));
          _path.pop_back();
        }
        break;
      case Keyword::Required:
        if (!value.is_array() ||
            !std::all_of(value.begin(), value.end(), [](const Json& v) { return v.is_string(); })) {
          refuse_value(name, "a list of texts");
        }
        node.required = &value;
        break;
      case Keyword::AdditionalProperties:
        if (value.is_boolean()) {
          node.additional_allowed = value.get<bool>();
        } else if (value.is_object()) {
          node.additional_schema = nested(name, value);
        } else {
          refuse_value(name, "a boolean or a schema");
        }
        break;
      case Keyword::Enum:
        if (!value.is_array()) {
          refuse_value(name, "a list");
        }
        node.enum_values = &value;
        break;
      case Keyword::MaxLength:
      case Keyword::MinLength: {
        if (!value.is_number_unsigned() &&
            !(value.is_number_integer() && value.get<int64_t>() >= 0)) {
          refuse_value(name, "a non-negative integer");
        }
        (keyword == Keyword::MaxLength ? node.max_length : node.min_length) = value.get<uint64_t>();
        break;
      }
      case Keyword::Minimum:
      case Keyword::Maximum:
        if (!value.is_number()) {
          refuse_value(name, "a number");
        }
        (keyword == Keyword::Minimum ? node.minimum : node.maximum) = &value;
        break;
      case Keyword::MultipleOf:
        if (!value.is_number() || !(compare_numbers(value, Json(0)) > 0) ||
            (value.is_number_float() && !std::isfinite(value.get<double>()))) {
          refuse_value(name, "a positive number");
        }
        node.multiple_of = &value;
        break;
      case Keyword::Items:
        if (!value.is_object()) {
          refuse_value(name, "one schema");
        }
        node.items = nested(name, value);
        break;
      case Keyword::Format:
        if (!value.is_string()) {
          refuse_value(name, "a text");
        }
        node.date_time = value.get_ref<const std::string&>() == DATE_TIME;
        break;
    }
  }

  void read_types(Node& node, const Json& value) {
    const auto bit_of = [&](const Json& type_name) -> uint8_t {
      for (const auto& [name, bit] : TYPE_NAMES) {
        if (type_name.is_string() && type_name.get_ref<const std::string&>() == name) {
          return bit;
        }
      }
      refuse_value("type", "a type name or a list of them");
    };
    if (value.is_array() && !value.empty()) {
      for (const Json& type_name : value) {
        node.types |= bit_of(type_name);
      }
    } else {
      node.types = bit_of(value);
    }
    node.type_names = &value;
  }

  std::unique_ptr<Node> nested(const std::string& keyword, const Json& schema) {
    _path.push_back(member_piece(keyword));
    auto node = build(schema);
    _path.pop_back();
    return node;
  }

  [[noreturn]] void refuse(const std::string& what) {
    std::string where;
    for (const std::string& piece : _path) {
      where += piece;
    }
    throw SchemaError(what + " in schema" + where);
  }

  [[noreturn]] void refuse_value(const std::string& keyword, const std::string& expected) {
    refuse("Keyword " + toolbox::py_repr_str(keyword) + " must be " + expected);
  }

  std::vector<std::string> _path;
};

// Where a check failed: the message and keyword, the node and value at the leaf, and the paths,
// gathered leaf first on the way back up.
struct Failure {
  Keyword keyword;
  std::string message;
  const Node* node = nullptr;
  const Json* instance = nullptr;
  std::vector<std::string> schema_path;
  std::vector<std::string> instance_path;
  std::vector<std::string> field_path;  // the members' names and items' indexes
};

bool fail(Failure& failure, Keyword keyword, const Node& node, const Json& value,
          std::string message) {
  failure.keyword = keyword;
  failure.message = std::move(message);
  failure.node = &node;
  failure.instance = &value;
  return false;
}

std::string type_list(const Json& type_names) {
  if (type_names.is_string()) {
    return toolbox::py_repr(type_names);
  }
  std::string text;
  for (const Json& name : type_names) {
    if (!text.empty()) {
      text += ", ";
    }
    text += toolbox::py_repr(name);
  }
  return text;
}

bool check(const Node& node, const Json& value, Failure& failure);

// A failing value as the messages quote it: a value of a megabyte by its start and its size.
std::string shown(const Json& value) {
  return excerpt(toolbox::py_repr(value), QUOTED_VALUE_LIMIT);
}

bool check_keyword(const Node& node, Keyword keyword, const Json& value, Failure& failure) {
  switch (keyword) {
    case Keyword::Type:
      if (!has_type(value, node.types)) {
        return fail(failure, keyword, node, value,
                    shown(value) + " is not of type " + type_list(*node.type_names));
      }
      return true;
    case Keyword::Properties:
      if (value.is_object()) {
        for (const auto& [name, property] : node.properties) {
          const auto found = value.find(name);
          if (found != value.end() && !check(*property, *found, failure)) {
            failure.schema_path.push_back("['properties']" + member_piece(name));
            failure.instance_path.push_back(member_piece(name));
            failure.field_path.push_back(name);
            return false;
          }
        }
      }
      return true;
    case Keyword::Required:
      if (value.is_object()) {
        for (const Json& name : *node.required) {
          if (!value.contains(name.get_ref<const std::string&>())) {
            return fail(failure, keyword, node, value,
                        toolbox::py_repr(name) + " is a required property");
          }
        }
      }
      return true;
    case Keyword::AdditionalProperties:
      if (!value.is_object()) {
        return true;
      }
      if (node.additional_schema) {
        for (const auto& [name, member] : value.items()) {
          if (!node.is_property(name) && !check(*node.additional_schema, member, failure)) {
            failure.schema_path.push_back("['additionalProperties']");
            failure.instance_path.push_back(member_piece(name));
            failure.field_path.push_back(name);
            return false;
          }
        }
      } else if (!node.additional_allowed) {
        std::string extras;
        std::size_t count = 0;
        for (const auto& [name, member] : value.items()) {
          if (!node.is_property(name)) {
            extras += (count++ == 0 ? "" : ", ") + toolbox::py_repr_str(name);
          }
        }
        if (count > 0) {
          return fail(failure, keyword, node, value,
                      "Additional properties are not allowed (" + extras +
                          (count == 1 ? " was" : " were") + " unexpected)");
        }
      }
      return true;
    case Keyword::Enum:
      for (const Json& allowed : *node.enum_values) {
        if (json_equal(value, allowed)) {
          return true;
        }
      }
      return fail(failure, keyword, node, value,
                  shown(value) + " is not one of " + toolbox::py_repr(*node.enum_values));
    case Keyword::MaxLength:
      if (value.is_string() &&
          toolbox::utf8::code_points(value.get_ref<const std::string&>()) > node.max_length) {
        return fail(failure, keyword, node, value, shown(value) + " is too long");
      }
      return true;
    case Keyword::MinLength:
      if (value.is_string() &&
          toolbox::utf8::code_points(value.get_ref<const std::string&>()) < node.min_length) {
        return fail(failure, keyword, node, value, shown(value) + " is too short");
      }
      return true;
    case Keyword::Minimum: {
      if (!value.is_number()) {
        return true;
      }
      // NaN lies within no bounds.
      const std::partial_ordering order = compare_numbers(value, *node.minimum);
      const bool within = node.exclusive_minimum ? order > 0 : order >= 0;
      if (!within) {
        return fail(failure, keyword, node, value,
                    shown(value) +
                        (node.exclusive_minimum ? " is less than or equal to the minimum of "
                                                : " is less than the minimum of ") +
                        toolbox::py_repr(*node.minimum));
      }
      return true;
    }
    case Keyword::Maximum: {
      if (!value.is_number()) {
        return true;
      }
      const std::partial_ordering order = compare_numbers(value, *node.maximum);
      const bool within = node.exclusive_maximum ? order < 0 : order <= 0;
      if (!within) {
        return fail(failure, keyword, node, value,
                    shown(value) +
                        (node.exclusive_maximum ? " is greater than or equal to the maximum of "
                                                : " is greater than the maximum of ") +
                        toolbox::py_repr(*node.maximum));
      }
      return true;
    }
    case Keyword::MultipleOf:
      if (value.is_number() && !is_multiple_of(value, *node.multiple_of)) {
        return fail(failure, keyword, node, value,
                    shown(value) + " is not a multiple of " + toolbox::py_repr(*node.multiple_of));
      }
      return true;
    case Keyword::Items:
      if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i) {
          if (!check(*node.items, value[i], failure)) {
            failure.schema_path.push_back("['items']");
            failure.instance_path.push_back("[" + std::to_string(i) + "]");
            failure.field_path.push_back("[" + std::to_string(i) + "]");
            return false;
          }
        }
      }
      return true;
    case Keyword::Format:
      if (node.date_time && value.is_string() &&
          !is_date_time(value.get_ref<const std::string&>())) {
        return fail(failure, keyword, node, value,
                    shown(value) + " is not a " + toolbox::py_repr_str(DATE_TIME));
      }
      return true;
  }
  return true;
}

bool check(const Node& node, const Json& value, Failure& failure) {
  for (const Keyword keyword : node.checks) {
    if (!check_keyword(node, keyword, value, failure)) {
      return false;
    }
  }
  return true;
}

}  // namespace

SchemaValidator::SchemaValidator(Json schema) : _schema(std::move(schema)) {
  _root = Builder().build(_schema);
}

SchemaValidator::~SchemaValidator() = default;

std::optional<SchemaFailure> SchemaValidator::first_failure(const Json& instance) const {
  Failure failure;
  if (check(*_root, instance, failure)) {
    return std::nullopt;
  }
  const std::string keyword(keyword_name(failure.keyword));
  std::string report = failure.message;
  report += "\n\nFailed validating " + toolbox::py_repr_str(keyword) + " in schema" +
            path_text(std::move(failure.schema_path)) + ":\n    " +
            toolbox::py_repr(*failure.node->schema);
  report += "\n\nOn instance" + path_text(std::move(failure.instance_path)) + ":\n    " +
            toolbox::py_repr(*failure.instance);
  return SchemaFailure{keyword, std::move(failure.message), std::move(report),
                       field_text(failure.field_path)};
}

}  // namespace dcf::ocpp
