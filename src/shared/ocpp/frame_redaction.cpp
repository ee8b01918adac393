#include "ocpp/frame_redaction.hpp"

#include <algorithm>
#include <regex>

#include "log/mask.hpp"
#include "toolbox/repr.hpp"
#include "toolbox/utf8.hpp"

namespace dcf::ocpp {

namespace {

constexpr std::string_view AUTHORIZATION_KEY = "authorizationkey";  // compared in lower case

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equals_lower(std::string_view text, std::string_view lower_text) {
  return text.size() == lower_text.size() &&
         std::equal(text.begin(), text.end(), lower_text.begin(),
                    [](char a, char b) { return lower(a) == b; });
}

bool contains_lower(std::string_view text, std::string_view lower_text) {
  return std::search(text.begin(), text.end(), lower_text.begin(), lower_text.end(),
                     [](char a, char b) { return lower(a) == b; }) != text.end();
}

// Cheap test on every frame: only a text that names the key, holds a URL or holds an escape
// (which could hide either) is looked at closer.
bool may_hold_secret(std::string_view text) {
  return text.find("://") != std::string_view::npos || text.find('\\') != std::string_view::npos ||
         contains_lower(text, AUTHORIZATION_KEY);
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The text between the quotes of a quoted form.
std::string unquoted(std::string quoted) {
  return quoted.substr(1, quoted.size() - 2);
}
std::string json_form(const std::string& text) {
  return unquoted(toolbox::dump_json_compact(Json(text)));
}
std::string printed_form(const std::string& text) {
  return unquoted(toolbox::py_repr_str(text));
}

// A text as it is, as the frame writer and the printed forms write it, and each of those
// quoted once more by either.
std::vector<std::string> forms_of(const std::string& text) {
  const std::string json = json_form(text);
  const std::string printed = printed_form(text);
  return {text,
          json,
          printed,
          json_form(json),
          printed_form(json),
          json_form(printed),
          printed_form(printed)};
}

// Masks by the text alone, for a text that is no JSON: URL passwords (also behind escaped
// slashes) and the other secrets that the log facility's mask knows, and, when the text names
// the key, every "value" member in the JSON, escaped JSON and printed forms.
const std::regex PLAIN_VALUE(R"re(("value"\s*:\s*)("(?:[^"\\]|\\.)*"|[^\s,}\]"]+))re");
const std::regex ESCAPED_VALUE(R"re((\\"value\\"\s*:\s*)(\\"(?:(?!\\").)*\\"|[^\s,}\]"\\]+))re");
const std::regex PRINTED_VALUE(R"re(('value'\s*:\s*)('(?:[^'\\]|\\.)*'|[^\s,}\]']+))re");

std::string mask_by_text(std::string_view text) {
  std::string slashes(text);
  replace_all(slashes, "\\/", "/");
  std::string out = log::mask_secrets(slashes);
  if (contains_lower(out, AUTHORIZATION_KEY)) {
    const std::string mask(log::kSecretMask);
    out = std::regex_replace(out, PLAIN_VALUE, "$1\"" + mask + "\"");
    out = std::regex_replace(out, ESCAPED_VALUE, "$1\\\"" + mask + "\\\"");
    out = std::regex_replace(out, PRINTED_VALUE, "$1'" + mask + "'");
  }
  return out;
}

// The mask's own patterns are built lazily: build them before any thread can.
[[maybe_unused]] const bool MASK_BUILT = (log::mask_secrets("://a:b@"), true);

}  // namespace

FrameSecrets::FrameSecrets(const Json& value) {
  collect(value);
  std::stable_sort(_replacements.begin(), _replacements.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
}

FrameSecrets FrameSecrets::of_text(std::string_view text) {
  if (!may_hold_secret(text)) {
    return {};
  }
  if (std::optional<Json> parsed = toolbox::try_parse_json(text)) {
    return FrameSecrets(*parsed);
  }
  FrameSecrets secrets;
  secrets._unparsed = true;
  return secrets;
}

void FrameSecrets::merge(const FrameSecrets& other) {
  _replacements.insert(_replacements.end(), other._replacements.begin(), other._replacements.end());
  std::stable_sort(_replacements.begin(), _replacements.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  _unparsed = _unparsed || other._unparsed;
}

std::string FrameSecrets::mask(std::string_view text) const {
  std::string out(text);
  for (const auto& [from, to] : _replacements) {
    replace_all(out, from, to);
  }
  return _unparsed ? mask_by_text(out) : out;
}

Json FrameSecrets::mask_value(const Json& value) const {
  if (value.is_string()) {
    return mask(std::string_view(value.get_ref<const std::string&>()));
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& element : value) {
      out.push_back(mask_value(element));
    }
    return out;
  }
  if (!value.is_object()) {
    return value;
  }
  const bool holds = holds_key(value);
  Json out = Json::object();
  for (const auto& [name, member] : value.items()) {
    out[name] = holds && name == "value" ? Json(log::kSecretMask) : mask_value(member);
  }
  return out;
}

bool FrameSecrets::holds_key(const Json& object) {
  const auto key = object.find("key");
  return key != object.end() && key->is_string() && object.contains("value") &&
         equals_lower(key->get_ref<const std::string&>(), AUTHORIZATION_KEY);
}

void FrameSecrets::add_secret(const Json& value) {
  const std::string mask(log::kSecretMask);
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (text.empty()) {
      return;  // nothing to hide
    }
    for (std::string& form : forms_of(text)) {
      _replacements.emplace_back(std::move(form), mask);
    }
  } else if (!value.is_null()) {
    _replacements.emplace_back(toolbox::dump_json_compact(value), mask);
    _replacements.emplace_back(toolbox::py_str(value), mask);
  }
}

void FrameSecrets::add_url(const std::string& text, const std::string& masked) {
  std::vector<std::string> from = forms_of(text);
  std::vector<std::string> to = forms_of(masked);
  for (std::size_t i = 0; i < from.size(); ++i) {
    _replacements.emplace_back(std::move(from[i]), std::move(to[i]));
  }
}

void FrameSecrets::collect(const Json& value) {
  if (value.is_object()) {
    if (holds_key(value)) {
      add_secret(value["value"]);
    }
    for (const auto& member : value) {
      collect(member);
    }
  } else if (value.is_array()) {
    for (const auto& element : value) {
      collect(element);
    }
  } else if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (text.find("://") != std::string::npos) {
      std::string masked = log::mask_secrets(text);
      if (masked != text) {
        add_url(text, masked);
      }
    }
  }
}

std::string redact_frame_text(std::string_view text) {
  if (!may_hold_secret(text)) {
    return std::string(text);
  }
  std::optional<Json> parsed = toolbox::try_parse_json(text);
  if (!parsed) {
    return mask_by_text(text);
  }
  const FrameSecrets secrets(*parsed);
  if (secrets.empty()) {
    return std::string(text);
  }
  // Written again: the structure shows where the key's value stands, and the texts are masked
  // in the form the reader gave them.
  return toolbox::dump_json_compact(secrets.mask_value(*parsed));
}

std::string excerpt(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) {
    return std::string(text);
  }
  // The mark counts against the limit, so that an excerpt is never cut again.
  const std::string mark = "... (" + std::to_string(text.size()) + " bytes)";
  const std::size_t room = limit > mark.size() ? limit - mark.size() : 0;
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    toolbox::utf8::decode(text, pos);
    if (pos > room) {
      break;
    }
    end = pos;
  }
  std::string out(text.substr(0, end));
  out += mark;
  return out;
}

Json excerpt_texts(Json value) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (text.size() > QUOTED_TEXT_LIMIT) {
      value = excerpt(text);
    }
  } else if (value.is_structured()) {
    for (Json& item : value) {
      item = excerpt_texts(std::move(item));
    }
  }
  return value;
}

}  // namespace dcf::ocpp
