#include "webserver/framework/request.hpp"

#include <httplib.h>
#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "toolbox/errors.hpp"
#include "webserver/framework/application.hpp"
#include "webserver/framework/head.hpp"
#include "webserver/framework/login.hpp"

namespace dcf::webserver::framework {
namespace {

// The server's own entries among the library's headers: not sent by the client.
bool server_entry(std::string_view name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

}  // namespace

void UploadedFile::save_as(const std::filesystem::path& target) {
  std::error_code ec;
  std::filesystem::rename(path, target, ec);
  if (ec == std::errc::cross_device_link) {
    ec.clear();
    std::filesystem::copy_file(path, target, std::filesystem::copy_options::overwrite_existing, ec);
    if (!ec) {
      std::filesystem::remove(path, ec);
      ec.clear();
    }
  }
  if (ec) {
    throw dcf::OSError(ec.value(), "[Errno " + std::to_string(ec.value()) + "] " + ec.message() +
                                       ": '" + target.string() + "'");
  }
  path = target;
}

Request::Request(Application& app, const httplib::Request& raw, const RequestHead* head)
    : _app(app), _raw(raw), _head(head) {
  for (const auto& [name, value] : headers()) {
    if (same_field_name(name, "Cookie")) {
      if (std::optional<std::string> token = cookie_value(value, SESSION_COOKIE)) {
        _session = app.sessions().find(*token);
        if (_session) {
          break;
        }
      }
    }
  }
}

Request::~Request() = default;

const std::string& Request::method() const {
  return _raw.method;
}

const std::string& Request::path() const {
  return _raw.path;
}

std::string Request::full_path() const {
  if (!_raw.target.empty() && _raw.target.front() == '/') {
    return _raw.target;
  }
  return _raw.path;
}

std::string Request::remote_addr() const {
  return _raw.remote_addr;
}

std::optional<std::string> Request::header(std::string_view name) const {
  if (server_entry(name)) {
    return std::nullopt;
  }
  if (_head != nullptr) {
    const std::optional<std::string_view> value = _head->field(name);
    return value ? std::optional<std::string>(*value) : std::nullopt;
  }
  const std::string key(name);
  if (!_raw.has_header(key)) {
    return std::nullopt;
  }
  return _raw.get_header_value(key);
}

std::vector<std::pair<std::string, std::string>> Request::headers() const {
  std::vector<std::pair<std::string, std::string>> out;
  if (_head != nullptr) {
    for (const auto& [name, value] : _head->fields) {
      if (!server_entry(name)) {
        out.emplace_back(name, value);
      }
    }
    // In the order of their names, letter case aside, as the library holds them.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
      return field_name_less(a.first, b.first);
    });
    return out;
  }
  for (const auto& [name, value] : _raw.headers) {
    if (!server_entry(name)) {
      out.emplace_back(name, value);
    }
  }
  return out;
}

std::optional<std::string> Request::arg(std::string_view name) const {
  const std::string key(name);
  if (!_raw.has_param(key)) {
    return std::nullopt;
  }
  return _raw.get_param_value(key);
}

std::optional<std::string> Request::view_text(std::string_view name) const {
  const auto it = _view_args.find(name);
  if (it == _view_args.end()) {
    return std::nullopt;
  }
  const auto* text = std::get_if<std::string>(&it->second);
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

std::optional<std::int64_t> Request::view_int(std::string_view name) const {
  const auto it = _view_args.find(name);
  if (it == _view_args.end()) {
    return std::nullopt;
  }
  const auto* value = std::get_if<std::int64_t>(&it->second);
  return value ? std::optional<std::int64_t>(*value) : std::nullopt;
}

std::string Request::mimetype() const {
  std::string type = header("Content-Type").value_or("");
  const std::size_t semicolon = type.find(';');
  if (semicolon != std::string::npos) {
    type.resize(semicolon);
  }
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) {
    type.pop_back();
  }
  std::size_t start = 0;
  while (start < type.size() && (type[start] == ' ' || type[start] == '\t')) {
    ++start;
  }
  type.erase(0, start);
  for (char& c : type) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return type;
}

const Json& Request::get_json() {
  if (_json) {
    return *_json;
  }
  const std::string type = mimetype();
  const bool is_json =
      type == "application/json" || (type.starts_with("application/") && type.ends_with("+json"));
  if (!is_json) {
    throw HttpError(415,
                    "Did not attempt to load JSON data because the request Content-Type "
                    "was not 'application/json'.");
  }
  std::optional<Json> parsed = toolbox::try_parse_json(_body);
  if (!parsed) {
    throw HttpError(400, "Failed to decode JSON object.");
  }
  _json = std::move(*parsed);
  return *_json;
}

const FormFields& Request::form() {
  if (!_form) {
    _form.emplace();
    if (_body_state == BodyState::Buffered && mimetype() == "application/x-www-form-urlencoded") {
      *_form = parse_form_fields(_body);
    }
  }
  return *_form;
}

std::optional<std::string> Request::form_value(std::string_view name) {
  for (const auto& [key, value] : form()) {
    if (key == name) {
      return value;
    }
  }
  return std::nullopt;
}

void Request::forget_body() {
  const auto wipe = [](std::string& text) {
    if (!text.empty()) {
      sodium_memzero(text.data(), text.size());
    }
    text.clear();
  };
  wipe(_body);
  if (_form) {
    for (auto& [name, value] : *_form) {
      wipe(value);
    }
  }
}

const UploadedFile* Request::file(std::string_view name) const {
  for (const UploadedFile& f : _files) {
    if (f.name == name) {
      return &f;
    }
  }
  return nullptr;
}

Session& Request::ensure_session() {
  if (!_session) {
    _session = _app.sessions().create(std::nullopt);
    _new_session_token = _session->token();
  }
  return *_session;
}

Session& Request::replace_session(std::optional<std::string> user_id) {
  std::vector<Flash> carried;
  if (_session) {
    carried = _session->take_flashes();
    _app.sessions().end(*_session);
  }
  _session = _app.sessions().create(std::move(user_id), std::move(carried));
  _new_session_token = _session->token();
  _user_loaded = false;
  _user.reset();
  return *_session;
}

void Request::flash(std::string message, std::string category) {
  ensure_session().flash(std::move(category), std::move(message));
}

const UserMixin* Request::current_user() {
  if (!_user_loaded) {
    _user_loaded = true;
    const LoginManager* manager = _app.login_manager();
    if (_session && _session->user_id() && manager != nullptr) {
      _user = manager->load_user(*_session->user_id());
    }
  }
  return _user && _user->is_authenticated() ? _user.get() : nullptr;
}

void Request::set_current_user(std::unique_ptr<UserMixin> user) {
  _user = std::move(user);
  _user_loaded = true;
}

void Request::after_this_request(std::function<void()> cleanup) {
  _cleanups.push_back(std::move(cleanup));
}

void Request::set_route(const UrlRule* rule, ViewArgs args) {
  _rule = rule;
  _view_args = std::move(args);
}

void Request::set_body(BodyState state, std::string body) {
  _body_state = state;
  _body = std::move(body);
  _json.reset();
  _form.reset();
}

void Request::add_form_field(std::string name, std::string value) {
  if (!_form) {
    _form.emplace();
  }
  _form->emplace_back(std::move(name), std::move(value));
}

std::vector<std::function<void()>> Request::take_cleanups() {
  return std::exchange(_cleanups, {});
}

}  // namespace dcf::webserver::framework
