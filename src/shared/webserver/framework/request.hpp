#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "toolbox/json.hpp"
#include "webserver/framework/routing.hpp"
#include "webserver/framework/sessions.hpp"
#include "webserver/framework/url.hpp"

namespace httplib {
struct Request;
}

namespace dcf::webserver::framework {

using toolbox::Json;
class Application;
class UserMixin;

// A file part of a multipart upload, written to a temporary file while the body was read. The
// temporary file is removed once the request has been answered, unless save_as() took it.
struct UploadedFile {
  std::string name;          // the form field
  std::string filename;      // as the client sent it
  std::string content_type;  // as the client sent it
  std::filesystem::path path;
  std::size_t size = 0;

  // Moves the content to `target`, replacing a file there; dcf::OSError when it cannot.
  void save_as(const std::filesystem::path& target);
};

// How much of the request's body the application holds.
enum class BodyState {
  None,      // the request has no body
  Unread,    // the request was answered before its body was read
  Buffered,  // in memory: body()
  Streamed,  // a multipart upload: its files on disk, its other fields in form()
};

struct RequestHead;

// One request as a view sees it. Made by the application for each request; used by one thread.
// Its header fields are those of `head`, the server's reading of the request's head, when
// given; the HTTP library's otherwise.
class Request {
 public:
  Request(Application& app, const httplib::Request& raw, const RequestHead* head = nullptr);
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  Application& app() const { return _app; }
  const std::string& method() const;
  // The path, URL-decoded, without the query.
  const std::string& path() const;
  // Path and query as the client sent them ("/api/setup/live/0?x=1").
  std::string full_path() const;
  std::string remote_addr() const;
  // The first value of a header (names in any letter case).
  std::optional<std::string> header(std::string_view name) const;
  // The request's headers, in the order of their names.
  std::vector<std::pair<std::string, std::string>> headers() const;
  // The first value of a query argument.
  std::optional<std::string> arg(std::string_view name) const;

  // The matched rule (nullptr before routing, or when nothing matched) and its values.
  const UrlRule* rule() const { return _rule; }
  const ViewArgs& view_args() const { return _view_args; }
  std::optional<std::string> view_text(std::string_view name) const;
  std::optional<std::int64_t> view_int(std::string_view name) const;

  // The media type of the body without parameters, in lower case ("application/json").
  std::string mimetype() const;
  BodyState body_state() const { return _body_state; }
  std::string_view body() const { return _body; }
  // The body as JSON, read strictly: HttpError 415 unless the content type is
  // application/json or application/*+json, HttpError 400 when the body does not parse.
  const Json& get_json();
  // The fields of a form-encoded body, or the non-file fields of a multipart upload.
  const FormFields& form();
  std::optional<std::string> form_value(std::string_view name);
  // Overwrites the body held in memory and the fields read from it (typed credentials once
  // checked).
  void forget_body();
  const std::vector<UploadedFile>& files() const { return _files; }
  const UploadedFile* file(std::string_view name) const;

  // The browser's session; nullptr while it has none.
  Session* session() const { return _session.get(); }
  // The session, made now when the browser has none: its cookie goes with the response.
  Session& ensure_session();
  // Ends the current session and gives the browser a new one (new token), for `user_id` or
  // anonymous; waiting one-time messages move over.
  Session& replace_session(std::optional<std::string> user_id);
  // A cookie to send with the response, when the session is new.
  const std::optional<std::string>& new_session_token() const { return _new_session_token; }

  void flash(std::string message, std::string category = "message");

  // The logged-in user, loaded once per request through the login manager's user loader;
  // nullptr for an anonymous browser.
  const UserMixin* current_user();
  void set_current_user(std::unique_ptr<UserMixin> user);

  // Runs `cleanup` once the response has been sent (or the request failed).
  void after_this_request(std::function<void()> cleanup);

  // Used by the application while it reads the request.
  void set_route(const UrlRule* rule, ViewArgs args);
  void set_body(BodyState state, std::string body = {});
  void add_file(UploadedFile file) { _files.push_back(std::move(file)); }
  void add_form_field(std::string name, std::string value);
  std::vector<std::function<void()>> take_cleanups();

 private:
  Application& _app;
  const httplib::Request& _raw;
  const RequestHead* _head;
  const UrlRule* _rule = nullptr;
  ViewArgs _view_args;
  BodyState _body_state = BodyState::None;
  std::string _body;
  std::optional<Json> _json;
  std::optional<FormFields> _form;
  std::vector<UploadedFile> _files;
  std::shared_ptr<Session> _session;
  std::optional<std::string> _new_session_token;
  bool _user_loaded = false;
  std::unique_ptr<UserMixin> _user;
  std::vector<std::function<void()>> _cleanups;
};

}  // namespace dcf::webserver::framework
