#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "webserver/framework/response.hpp"

namespace dcf::webserver::framework {

class Request;

// The handler of a rule.
using View = std::function<Response(Request&)>;

// How a state-changing request (POST, PUT, PATCH, DELETE) of a rule proves it comes from the
// set-up page: the session's token in the "X-CSRF-Token" header, checked before the body is
// read; or a form token in the body's "csrf_token" field, which the view's form checks.
enum class CsrfCheck { Header, Form };

// How the body of a request is taken: held in memory up to the form and JSON limit, or, for a
// multipart upload, its files streamed to disk up to the application's content limit.
enum class BodyKind { Buffered, Upload };

struct RouteOptions {
  // Anonymous requests are sent to the login view and the view does not run.
  bool login_required = true;
  CsrfCheck csrf = CsrfCheck::Header;
  BodyKind body = BodyKind::Buffered;
  // Upload only: the folder (made when missing) where the request's files are written while it
  // is read; the application's upload folder when empty. A view that keeps a file in the same
  // folder then takes it by a rename, complete or not at all.
  std::filesystem::path upload_folder;
};

// The values taken from a path by its typed segments: text for <string:..> and <path:..>,
// an integer for <int:..>.
using ViewArg = std::variant<std::string, std::int64_t>;
using ViewArgs = std::map<std::string, ViewArg, std::less<>>;

// A path pattern: "/" and segments, each either fixed text or a typed variable:
// <string:name> (or <name>): one segment, not empty, without "/"; <int:name>: decimal digits
// only; <path:name>: the rest of the path, slashes included, not empty. Paths are compared
// after URL decoding.
class PathPattern {
 public:
  // std::invalid_argument for a pattern that does not begin with "/", an unknown converter, a
  // variable named twice or a <path:..> that is not last.
  explicit PathPattern(std::string pattern);

  const std::string& text() const { return _text; }
  std::optional<ViewArgs> match(std::string_view path) const;
  // The path for these arguments, each value percent-encoded; std::invalid_argument when one
  // is missing or of the wrong kind.
  std::string build(const ViewArgs& args) const;
  // Whether this pattern is tried before `other` on a path both match: a fixed segment beats
  // a variable one, and <int:..> beats <string:..>, which beats <path:..>, at the first
  // segment where the two differ.
  bool precedes(const PathPattern& other) const;

 private:
  enum class Kind { Fixed, Int, String, Path };
  struct Segment {
    Kind kind;
    std::string text;  // the fixed text, or the variable's name
  };
  std::string _text;
  std::vector<Segment> _segments;
};

// A rule of the application: endpoint name ("group.view"), pattern, methods, view and options.
struct UrlRule {
  std::string endpoint;
  PathPattern pattern;
  std::vector<std::string> methods;  // as registered
  View view;
  RouteOptions options;

  // Whether the rule serves `method` (HEAD is served by a GET rule).
  bool allows(std::string_view method) const;
  // The methods as the application holds them: the registered ones, HEAD with GET, OPTIONS.
  std::vector<std::string> all_methods() const;
};

// A named group of routes with its own URL prefix ("" for the site root), registered on an
// application as a whole.
class Blueprint {
 public:
  struct Route {
    std::string rule;
    std::string view_name;
    std::vector<std::string> methods;
    View view;
    RouteOptions options;
  };

  explicit Blueprint(std::string name, std::string url_prefix = {});

  // Adds a route; its endpoint is "<name>.<view_name>" and its path the prefix joined with
  // `rule`. Methods are taken in upper case.
  void route(std::string rule, std::vector<std::string> methods, std::string view_name, View view,
             RouteOptions options = {});

  const std::string& name() const { return _name; }
  const std::string& url_prefix() const { return _url_prefix; }
  const std::vector<Route>& routes() const { return _routes; }
  // "<Blueprint 'name'>".
  std::string text() const;
  // The path of a route's rule below this group's prefix.
  std::string full_rule(const std::string& rule) const;

 private:
  std::string _name;
  std::string _url_prefix;
  std::vector<Route> _routes;
};

// The rules of an application in the order they were added.
class UrlMap {
 public:
  enum class Outcome { Found, NotFound, MethodNotAllowed, Options };
  struct Result {
    Outcome outcome = Outcome::NotFound;
    const UrlRule* rule = nullptr;  // Found only
    ViewArgs args;
    // MethodNotAllowed and Options: every method that some rule of the path serves.
    std::vector<std::string> allowed;
  };

  // std::invalid_argument for an endpoint whose pattern is malformed.
  void add(UrlRule rule);
  const std::vector<UrlRule>& rules() const { return _rules; }
  Result match(std::string_view path, std::string_view method) const;
  // The path of the first rule of `endpoint` with these arguments; std::invalid_argument when
  // there is none.
  std::string build(std::string_view endpoint, const ViewArgs& args = {}) const;

 private:
  std::vector<UrlRule> _rules;
};

}  // namespace dcf::webserver::framework
