#include "config/schema/schema.hpp"

#include "config/schema/messages.hpp"

namespace dcf::config::schema {

namespace {

Json invalid_input() {
  Json errors = Json::object();
  errors[std::string(SCHEMA_KEY)] = Json::array({std::string(messages::INVALID_INPUT)});
  return errors;
}

}  // namespace

Schema::Schema(std::vector<Field> fields, Hooks hooks)
    : _fields(std::move(fields)), _hooks(std::move(hooks)) {
  for (std::size_t i = 0; i < _fields.size(); ++i) {
    const Field& f = _fields[i];
    if ((f.kind() == Kind::Nested && f.nested_schema() == nullptr) ||
        (f.kind() == Kind::List && f.element() == nullptr)) {
      throw dcf::ValueError("Field without its inner schema: " + f.name());
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (_fields[i].name() == _fields[j].name()) {
        throw dcf::ValueError("Field declared twice: " + _fields[i].name());
      }
    }
  }
  for (const auto& [name, rule] : _hooks.field_validators) {
    if (find_field(name) == nullptr) {
      throw dcf::ValueError("Validator of an undeclared field: " + name);
    }
  }
}

const Field* Schema::find_field(std::string_view name) const {
  for (const auto& f : _fields) {
    if (f.name() == name) {
      return &f;
    }
  }
  return nullptr;
}

Json Schema::load(const Json& data, const Context& ctx) const {
  // Hooks see maps only: anything else is refused before them.
  if (!data.is_object()) {
    throw ValidationError(invalid_input());
  }
  Json errors = Json::object();
  Json result;
  if (_hooks.pre_load.empty()) {
    result = load_fields(data, ctx, errors);
  } else {
    Json processed = data;
    try {
      for (const auto& hook : _hooks.pre_load) {
        processed = hook(std::move(processed), ctx);
      }
    } catch (const ValidationError& e) {
      store_error(errors, e.messages(), e.field_name());
      throw ValidationError(errors);
    }
    if (!processed.is_object()) {
      throw ValidationError(invalid_input());
    }
    result = load_fields(processed, ctx, errors);
  }

  for (const auto& [name, rule] : _hooks.field_validators) {
    auto it = result.find(name);
    if (it == result.end()) {
      continue;
    }
    try {
      rule(*it, ctx);
    } catch (const ValidationError& e) {
      store_error(errors, e.messages(), name);
    }
  }

  if (errors.empty()) {
    for (const auto& rule : _hooks.schema_validators) {
      try {
        rule(result, ctx);
      } catch (const ValidationError& e) {
        store_error(errors, e.messages(), e.field_name());
      }
    }
  }

  if (errors.empty()) {
    try {
      for (const auto& hook : _hooks.post_load) {
        result = hook(std::move(result), ctx);
      }
    } catch (const ValidationError& e) {
      store_error(errors, e.messages(), e.field_name());
    }
  }

  if (!errors.empty()) {
    throw ValidationError(errors);
  }
  return result;
}

Json Schema::load_fields(const Json& data, const Context& ctx, Json& errors) const {
  Json result = Json::object();
  for (const auto& f : _fields) {
    auto it = data.find(f.name());
    try {
      if (auto value = f.deserialize(it == data.end() ? nullptr : &*it, ctx)) {
        result[f.name()] = std::move(*value);
      }
    } catch (const ValidationError& e) {
      store_error(errors, e.messages(), f.name());
    }
  }
  for (auto it = data.begin(); it != data.end(); ++it) {
    if (find_field(it.key()) == nullptr) {
      store_error(errors, Json::array({std::string(messages::UNKNOWN)}), it.key());
    }
  }
  return result;
}

Json Schema::dump(const Json& value, const Context& ctx) const {
  Json source;
  const Json* record = &value;
  if (!_hooks.pre_dump.empty()) {
    source = value;
    for (const auto& hook : _hooks.pre_dump) {
      source = hook(std::move(source), ctx);
    }
    record = &source;
  }
  Json out = Json::object();
  if (record->is_object()) {
    for (const auto& f : _fields) {
      auto it = record->find(f.name());
      if (it != record->end()) {
        out[f.name()] = f.serialize(*it, ctx);
      }
    }
  }
  for (const auto& hook : _hooks.post_dump) {
    out = hook(std::move(out), ctx);
  }
  return out;
}

}  // namespace dcf::config::schema
