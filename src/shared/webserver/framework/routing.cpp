#include "webserver/framework/routing.hpp"

#include <algorithm>
#include <charconv>
#include <set>
#include <stdexcept>

#include "webserver/framework/url.hpp"

namespace dcf::webserver::framework {
namespace {

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 1;  // after the leading "/"
  for (;;) {
    const std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      parts.push_back(path.substr(start));
      return parts;
    }
    parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return text;
}

}  // namespace

PathPattern::PathPattern(std::string pattern) : _text(std::move(pattern)) {
  if (_text.empty() || _text.front() != '/') {
    throw std::invalid_argument("URL rule must start with a slash: '" + _text + "'");
  }
  std::set<std::string, std::less<>> names;
  for (const std::string_view part : split_path(_text)) {
    if (!_segments.empty() && _segments.back().kind == Kind::Path) {
      throw std::invalid_argument("<path:..> must be the last part of '" + _text + "'");
    }
    if (part.size() < 2 || part.front() != '<' || part.back() != '>') {
      if (part.find_first_of("<>") != std::string_view::npos) {
        throw std::invalid_argument("malformed URL rule '" + _text + "'");
      }
      _segments.push_back({Kind::Fixed, std::string(part)});
      continue;
    }
    const std::string_view inner = part.substr(1, part.size() - 2);
    const std::size_t colon = inner.find(':');
    const std::string_view converter =
        colon == std::string_view::npos ? std::string_view("string") : inner.substr(0, colon);
    const std::string name(colon == std::string_view::npos ? inner : inner.substr(colon + 1));
    Kind kind;
    if (converter == "string") {
      kind = Kind::String;
    } else if (converter == "int") {
      kind = Kind::Int;
    } else if (converter == "path") {
      kind = Kind::Path;
    } else {
      throw std::invalid_argument("unknown converter '" + std::string(converter) + "' in '" +
                                  _text + "'");
    }
    if (name.empty() || !names.insert(name).second) {
      throw std::invalid_argument("variable missing or named twice in '" + _text + "'");
    }
    _segments.push_back({kind, name});
  }
}

std::optional<ViewArgs> PathPattern::match(std::string_view path) const {
  if (path.empty() || path.front() != '/') {
    return std::nullopt;
  }
  const std::vector<std::string_view> parts = split_path(path);
  ViewArgs args;
  std::size_t i = 0;
  for (const Segment& segment : _segments) {
    if (segment.kind == Kind::Path) {
      if (i >= parts.size()) {
        return std::nullopt;
      }
      const std::size_t offset = static_cast<std::size_t>(parts[i].data() - path.data());
      const std::string_view rest = path.substr(offset);
      if (rest.empty()) {
        return std::nullopt;
      }
      args.emplace(segment.text, std::string(rest));
      return args;
    }
    if (i >= parts.size()) {
      return std::nullopt;
    }
    const std::string_view part = parts[i++];
    switch (segment.kind) {
      case Kind::Fixed:
        if (part != segment.text) {
          return std::nullopt;
        }
        break;
      case Kind::String:
        if (part.empty()) {
          return std::nullopt;
        }
        args.emplace(segment.text, std::string(part));
        break;
      case Kind::Int: {
        std::int64_t value = 0;
        if (!all_digits(part) ||
            std::from_chars(part.data(), part.data() + part.size(), value).ec != std::errc()) {
          return std::nullopt;
        }
        args.emplace(segment.text, value);
        break;
      }
      case Kind::Path:
        break;
    }
  }
  if (i != parts.size()) {
    return std::nullopt;
  }
  return args;
}

std::string PathPattern::build(const ViewArgs& args) const {
  std::string out;
  for (const Segment& segment : _segments) {
    out.push_back('/');
    if (segment.kind == Kind::Fixed) {
      out += segment.text;
      continue;
    }
    const auto found = args.find(segment.text);
    if (found == args.end()) {
      throw std::invalid_argument("no value for '" + segment.text + "' of '" + _text + "'");
    }
    if (segment.kind == Kind::Int) {
      const auto* value = std::get_if<std::int64_t>(&found->second);
      if (value == nullptr || *value < 0) {
        throw std::invalid_argument("'" + segment.text + "' of '" + _text +
                                    "' takes a non-negative integer");
      }
      out += std::to_string(*value);
      continue;
    }
    const auto* value = std::get_if<std::string>(&found->second);
    if (value == nullptr || value->empty()) {
      throw std::invalid_argument("'" + segment.text + "' of '" + _text + "' takes a text");
    }
    if (segment.kind == Kind::Path) {
      std::string encoded;
      const std::string rooted = "/" + *value;
      bool first = true;
      for (const std::string_view part : split_path(rooted)) {
        if (!first) {
          encoded.push_back('/');
        }
        first = false;
        encoded += percent_encode(part);
      }
      out += encoded;
    } else {
      out += percent_encode(*value);
    }
  }
  return out;
}

bool PathPattern::precedes(const PathPattern& other) const {
  const std::size_t n = std::min(_segments.size(), other._segments.size());
  for (std::size_t i = 0; i < n; ++i) {
    const Kind a = _segments[i].kind;
    const Kind b = other._segments[i].kind;
    if (a != b) {
      return a < b;
    }
  }
  return false;
}

bool UrlRule::allows(std::string_view method) const {
  const auto has = [this](std::string_view m) {
    return std::find(methods.begin(), methods.end(), m) != methods.end();
  };
  return has(method) || (method == "HEAD" && has("GET"));
}

std::vector<std::string> UrlRule::all_methods() const {
  std::vector<std::string> out = methods;
  const auto add = [&out](const char* m) {
    if (std::find(out.begin(), out.end(), m) == out.end()) {
      out.emplace_back(m);
    }
  };
  if (std::find(out.begin(), out.end(), "GET") != out.end()) {
    add("HEAD");
  }
  add("OPTIONS");
  return out;
}

Blueprint::Blueprint(std::string name, std::string url_prefix)
    : _name(std::move(name)), _url_prefix(std::move(url_prefix)) {
  while (!_url_prefix.empty() && _url_prefix.back() == '/') {
    _url_prefix.pop_back();
  }
}

void Blueprint::route(std::string rule, std::vector<std::string> methods, std::string view_name,
                      View view, RouteOptions options) {
  for (std::string& m : methods) {
    m = upper(std::move(m));
  }
  _routes.push_back(
      {std::move(rule), std::move(view_name), std::move(methods), std::move(view), options});
}

std::string Blueprint::text() const {
  return "<Blueprint '" + _name + "'>";
}

std::string Blueprint::full_rule(const std::string& rule) const {
  if (_url_prefix.empty()) {
    return rule;
  }
  return _url_prefix + "/" + rule.substr(rule.starts_with('/') ? 1 : 0);
}

void UrlMap::add(UrlRule rule) {
  _rules.push_back(std::move(rule));
}

UrlMap::Result UrlMap::match(std::string_view path, std::string_view method) const {
  Result result;
  std::vector<std::string> allowed;
  const auto note_allowed = [&allowed](const UrlRule& rule) {
    for (std::string& m : rule.all_methods()) {
      if (std::find(allowed.begin(), allowed.end(), m) == allowed.end()) {
        allowed.push_back(std::move(m));
      }
    }
  };
  bool path_known = false;
  for (const UrlRule& rule : _rules) {
    std::optional<ViewArgs> args = rule.pattern.match(path);
    if (!args) {
      continue;
    }
    path_known = true;
    note_allowed(rule);
    if (method == "OPTIONS" || !rule.allows(method)) {
      continue;
    }
    if (result.rule == nullptr || rule.pattern.precedes(result.rule->pattern)) {
      result.rule = &rule;
      result.args = std::move(*args);
    }
  }
  if (result.rule != nullptr) {
    result.outcome = Outcome::Found;
  } else if (!path_known) {
    result.outcome = Outcome::NotFound;
  } else {
    result.outcome = method == "OPTIONS" ? Outcome::Options : Outcome::MethodNotAllowed;
    result.allowed = std::move(allowed);
  }
  return result;
}

std::string UrlMap::build(std::string_view endpoint, const ViewArgs& args) const {
  for (const UrlRule& rule : _rules) {
    if (rule.endpoint == endpoint) {
      return rule.pattern.build(args);
    }
  }
  throw std::invalid_argument("no rule for endpoint '" + std::string(endpoint) + "'");
}

}  // namespace dcf::webserver::framework
