#include "webserver/framework/dispatch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <system_error>

#include "webserver/framework/compression.hpp"
#include "webserver/framework/csrf.hpp"
#include "webserver/framework/login.hpp"
#include "webserver/framework/url.hpp"

namespace dcf::webserver::framework {
namespace {

// Where compressed file answers are made: the system's temporary folder.
std::filesystem::path temporary_folder() {
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : folder;
}

bool state_changing(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// No page of another site may show an answer in a frame (and so trick a click on it), and no
// browser may take an answer for another type than it is sent as.
constexpr const char* kForbidFraming = "X-Frame-Options";
constexpr const char* kForbidFramingValue = "DENY";
constexpr const char* kForbidSniffing = "X-Content-Type-Options";
constexpr const char* kForbidSniffingValue = "nosniff";

void forbid_framing_and_sniffing(httplib::Response& res) {
  if (!res.has_header(kForbidFraming)) {
    res.set_header(kForbidFraming, kForbidFramingValue);
  }
  if (!res.has_header(kForbidSniffing)) {
    res.set_header(kForbidSniffing, kForbidSniffingValue);
  }
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) {
      out += ", ";
    }
    out += p;
  }
  return out;
}

}  // namespace

int Dispatcher::on_expect(const httplib::Request& raw, httplib::Response& res,
                          RequestState& state) {
  if (!state.checked) {
    if (std::optional<Response> answer_now = check(raw, state)) {
      answer(&*state.request, std::move(*answer_now), res, state, false);
      return res.status;
    }
  }
  return 100;
}

bool Dispatcher::on_head(const httplib::Request& raw, httplib::Response& res, RequestState& state) {
  if (!state.checked) {
    if (std::optional<Response> answer_now = check(raw, state)) {
      answer(&*state.request, std::move(*answer_now), res, state);
      return true;
    }
  } else if (state.answered_status != 0) {
    return true;
  }
  if (state.read_body) {
    return false;
  }
  Request& request = *state.request;
  request.set_body(state.has_body ? BodyState::Unread : BodyState::None);
  state.close = state.close || state.has_body;
  _app.run_before_hooks(request);
  answer(&request, run_view(request), res, state);
  return true;
}

void Dispatcher::on_body(const httplib::Request& raw, httplib::Response& res,
                         const httplib::ContentReader& reader, RequestState& state) {
  if (!state.request || !state.read_body) {
    // Only requests that passed the head's checks come here.
    state.close = true;
    answer(nullptr, error_response(500), res, state);
    return;
  }
  Request& request = *state.request;
  int status = 0;
  const bool ok = raw.is_multipart_form_data() ? read_upload(request, reader, status)
                                               : read_buffered(request, reader, status);
  if (!ok) {
    state.close = true;
    _app.run_before_hooks(request);
    answer(&request, error_response(status), res, state);
    return;
  }
  _app.run_before_hooks(request);
  answer(&request, run_view(request), res, state);
}

void Dispatcher::on_sent(const httplib::Request& raw, const httplib::Response& res,
                         RequestState& state) {
  const std::string content_type = res.get_header_value("Content-Type");
  const ResponseRecord record{
      .status = res.status,
      .passthrough = static_cast<bool>(res.content_provider_) && !state.body_in_memory,
      .content_type = content_type,
      .body = state.answered_status != 0 ? state.answered_body : res.body};
  if (state.request) {
    _app.run_after_hooks(*state.request, record);
  } else {
    const Request request(_app, raw, state.stream != nullptr ? state.stream->head() : nullptr);
    _app.run_after_hooks(request, record);
  }
}

void Dispatcher::fill_error(httplib::Response& res) {
  forbid_framing_and_sniffing(res);
  if (res.body.empty() && !res.content_provider_) {
    const Response page = error_response(res.status);
    res.set_content(page.body, page.content_type);
    // The library writes its own answers without a length.
    res.set_header("Content-Length", std::to_string(res.body.size()));
  }
}

std::string Dispatcher::closing_answer(const Response& page) {
  std::string text = "HTTP/1.1 " + status_line(page.status) + "\r\n";
  for (const auto& [name, value] : page.headers) {
    text += name + ": " + value + "\r\n";
  }
  if (!page.content_type.empty()) {
    text += "Content-Type: " + page.content_type + "\r\n";
  }
  text += "Content-Length: " + std::to_string(page.body.size()) +
          "\r\nConnection: close\r\nCache-Control: no-store\r\n" + kForbidFraming + ": " +
          kForbidFramingValue + "\r\n" + kForbidSniffing + ": " + kForbidSniffingValue +
          "\r\n\r\n" + page.body;
  return text;
}

std::optional<Response> Dispatcher::check(const httplib::Request& raw, RequestState& state) {
  state.checked = true;
  Request& request =
      state.request.emplace(_app, raw, state.stream != nullptr ? state.stream->head() : nullptr);

  // The head as the server read it when the request came whole; one that did not fit the
  // buffer is read no further.
  const RequestHead* head = state.stream != nullptr ? state.stream->head() : nullptr;
  const int refusal = head == nullptr ? 431 : head->refusal;
  if (refusal != 0) {
    state.has_body = true;  // where it ends is not known
    return refuse(request, error_response(refusal), state);
  }
  const std::uint64_t length = head->framing == BodyFraming::Length ? head->length : 0;
  state.has_body = head->framing == BodyFraming::Chunked || length > 0;

  UrlMap::Result match = _app.url_map().match(raw.path, raw.method);
  switch (match.outcome) {
    case UrlMap::Outcome::NotFound:
      return refuse(request, error_response(404), state);
    case UrlMap::Outcome::MethodNotAllowed: {
      Response r = error_response(405);
      r.set_header("Allow", joined(match.allowed));
      return refuse(request, std::move(r), state);
    }
    case UrlMap::Outcome::Options: {
      Response r;
      r.content_type.clear();
      r.set_header("Allow", joined(match.allowed));
      return refuse(request, std::move(r), state);
    }
    case UrlMap::Outcome::Found:
      break;
  }
  const UrlRule& rule = *match.rule;
  request.set_route(&rule, std::move(match.args));
  if (rule.options.login_required && request.current_user() == nullptr) {
    return refuse(request, unauthorized(request), state);
  }
  // Only a logged-in session's upload may take longer than the request's deadline.
  if (state.stream != nullptr && rule.options.body == BodyKind::Upload &&
      request.current_user() != nullptr) {
    state.stream->lift_deadline();
  }
  if (state_changing(raw.method) && rule.options.csrf == CsrfCheck::Header) {
    const CsrfFailure failure = check_header_token(request.session(), request.header(CSRF_HEADER));
    if (failure != CsrfFailure::None) {
      return refuse(request,
                    json_response(Json{{"error", std::string(csrf_message(failure))}}, 403), state);
    }
  }
  if (state.has_body) {
    const std::size_t limit = rule.options.body == BodyKind::Upload ? _app.max_content_length()
                                                                    : _app.max_buffered_body();
    if (length > limit) {
      return refuse(request, error_response(413), state);
    }
  }
  state.read_body = state.has_body && head->library_reads_body();
  return std::nullopt;
}

Response Dispatcher::refuse(Request& request, Response response, RequestState& state) {
  request.set_body(state.has_body ? BodyState::Unread : BodyState::None);
  // Unread body bytes must never be taken for a next request.
  state.close = state.close || state.has_body;
  _app.run_before_hooks(request);
  return response;
}

Response Dispatcher::unauthorized(Request& request) {
  const LoginManager* manager = _app.login_manager();
  if (manager == nullptr || manager->login_view.empty()) {
    return error_response(401);
  }
  if (!manager->login_message.empty()) {
    request.flash(manager->login_message, manager->login_message_category);
  }
  return redirect(_app.url_for(manager->login_view) +
                  "?next=" + percent_encode(request.full_path()));
}

Response Dispatcher::run_view(Request& request) {
  try {
    return request.rule()->view(request);
  } catch (const HttpError& e) {
    return e.response() ? *e.response() : error_response(e.status());
  } catch (...) {
    _app.logger().exception("Exception on " + request.path() + " [" + request.method() + "]");
    return error_response(500);
  }
}

bool Dispatcher::read_buffered(Request& request, const httplib::ContentReader& reader,
                               int& status) {
  const std::size_t limit = _app.max_buffered_body();
  std::string body;
  bool exceeded = false;
  const bool ok = reader([&](const char* data, std::size_t size) {
    if (body.size() + size > limit) {
      exceeded = true;
      return false;
    }
    body.append(data, size);
    return true;
  });
  if (!ok) {
    request.set_body(BodyState::Unread);
    status = exceeded ? 413 : 400;
    return false;
  }
  request.set_body(BodyState::Buffered, std::move(body));
  return true;
}

bool Dispatcher::read_upload(Request& request, const httplib::ContentReader& reader, int& status) {
  const std::size_t limit = request.rule()->options.body == BodyKind::Upload
                                ? _app.max_content_length()
                                : _app.max_buffered_body();
  const std::size_t field_limit = _app.max_buffered_body();
  struct Part {
    std::string name;
    std::string value;
    std::optional<UploadedFile> file;
    std::ofstream out;
  };
  std::optional<Part> part;
  std::size_t total = 0;
  std::size_t field_bytes = 0;
  bool exceeded = false;
  bool io_failed = false;
  const auto finish_part = [&] {
    if (!part) {
      return;
    }
    if (part->file) {
      part->out.close();
      request.add_file(std::move(*part->file));
    } else {
      request.add_form_field(std::move(part->name), std::move(part->value));
    }
    part.reset();
  };
  request.set_body(BodyState::Streamed);
  const bool ok = reader(
      [&](const httplib::MultipartFormData& header) {
        finish_part();
        part.emplace();
        part->name = header.name;
        if (header.filename.empty()) {
          return true;
        }
        const std::filesystem::path& own_folder = request.rule()->options.upload_folder;
        const std::filesystem::path& folder =
            own_folder.empty() ? _app.upload_folder() : own_folder;
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec) {
          io_failed = true;
          return false;
        }
        std::string path = (folder / "upload-XXXXXX").string();
        const int fd = ::mkostemp(path.data(), O_CLOEXEC);
        if (fd < 0) {
          io_failed = true;
          return false;
        }
        ::close(fd);
        request.after_this_request([path] {
          std::error_code ec;
          std::filesystem::remove(path, ec);
        });
        part->out.open(path, std::ios::binary | std::ios::trunc);
        if (!part->out) {
          io_failed = true;
          return false;
        }
        part->file = UploadedFile{.name = header.name,
                                  .filename = header.filename,
                                  .content_type = header.content_type,
                                  .path = path,
                                  .size = 0};
        return true;
      },
      [&](const char* data, std::size_t size) {
        total += size;
        if (total > limit || !part) {
          exceeded = total > limit;
          return false;
        }
        if (part->file) {
          if (!part->out.write(data, static_cast<std::streamsize>(size))) {
            io_failed = true;
            return false;
          }
          part->file->size += size;
          return true;
        }
        field_bytes += size;
        if (field_bytes > field_limit) {
          exceeded = true;
          return false;
        }
        part->value.append(data, size);
        return true;
      });
  finish_part();
  if (!ok) {
    status = io_failed ? 500 : exceeded ? 413 : 400;
    return false;
  }
  return true;
}

void Dispatcher::answer(Request* request, Response response, httplib::Response& res,
                        RequestState& state, bool routed) {
  state.answered_status = response.status;
  res.status = response.status;
  for (auto& [name, value] : response.headers) {
    res.set_header(name, value);
  }
  // What a view answers belongs to one session at one moment: no browser or cache keeps it, so
  // that after log-out the back button shows nothing of it. Static files may be kept.
  const bool static_file = request != nullptr && request->rule() != nullptr &&
                           request->rule()->endpoint == STATIC_ENDPOINT;
  if (!static_file && !res.has_header("Cache-Control")) {
    res.set_header("Cache-Control", "no-store");
  }
  forbid_framing_and_sniffing(res);
  if (request != nullptr && request->new_session_token()) {
    res.set_header("Set-Cookie", std::string(SESSION_COOKIE) + "=" + *request->new_session_token() +
                                     "; HttpOnly; Path=/; SameSite=Strict");
  }
  if (state.close) {
    res.set_header("Connection", "close");
  }
  if (response.file) {
    // Sent from the file as the client takes it.
    std::shared_ptr<const OpenFile> file = std::move(response.file);
    if (worth_compressing(response.content_type, file->size())) {
      res.set_header("Vary", "Accept-Encoding");
      const std::optional<std::string> accepted =
          request != nullptr ? request->header("Accept-Encoding") : std::nullopt;
      if (accepted && accepts_gzip(*accepted)) {
        try {
          file = gzip_file_fast(*file, temporary_folder());
          res.set_header("Content-Encoding", "gzip");
        } catch (const std::exception& e) {
          // Compressing only saves bytes on the link: the answer still goes, as it is.
          _app.logger().warning(std::string("Answer sent uncompressed: ") + e.what());
        }
      }
    }
    const std::size_t size = file->size();
    res.set_content_provider(size, response.content_type,
                             [file, stream = state.stream](std::size_t offset, std::size_t length,
                                                           httplib::DataSink& sink) {
                               return stream->send_body(sink, file, offset, length);
                             });
  } else if (!routed) {
    // Written as it stands, with one length: a second one makes a browser refuse the answer.
    if (!response.body.empty() || !response.content_type.empty()) {
      res.set_content(response.body, response.content_type);
    }
    state.answered_body = res.body;
    res.set_header("Content-Length", std::to_string(res.body.size()));
  } else if (response.body.empty()) {
    if (!response.content_type.empty()) {
      res.set_content(std::string(), response.content_type);
    }
    state.answered_body.clear();
  } else {
    state.answered_body = response.body;
    state.body_in_memory = true;
    send_body(request, std::move(response), res, *state.stream);
  }
}

void Dispatcher::send_body(const Request* request, Response response, httplib::Response& res,
                           SocketStream& stream) {
  // Compressed here, at the fastest level, and only where it pays; handed to the library as
  // content of a known length, which it writes as it is (it would compress a plain body by
  // itself, at its slowest level).
  auto body = std::make_shared<std::string>(std::move(response.body));
  if (worth_compressing(response.content_type, body->size())) {
    res.set_header("Vary", "Accept-Encoding");
    const std::optional<std::string> accepted =
        request != nullptr ? request->header("Accept-Encoding") : std::nullopt;
    if (accepted && accepts_gzip(*accepted)) {
      *body = gzip_fast(*body);
      res.set_header("Content-Encoding", "gzip");
    }
  }
  const std::size_t size = body->size();
  res.set_content_provider(
      size, response.content_type,
      [body = std::shared_ptr<const std::string>(std::move(body)), stream = &stream](
          std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        return stream->send_body(sink, body, offset, length);
      });
}

}  // namespace dcf::webserver::framework
