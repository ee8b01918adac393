#pragma once

#include <httplib.h>

#include <optional>
#include <string>

#include "webserver/framework/application.hpp"
#include "webserver/framework/request.hpp"
#include "webserver/framework/response.hpp"
#include "webserver/framework/socket_stream.hpp"

namespace dcf::webserver::framework {

// What the server keeps of one request while the HTTP library reads and answers it.
struct RequestState {
  SocketStream* stream = nullptr;  // the connection's, which the answer's body is queued on
  std::optional<Request> request;
  bool checked = false;         // routing, guard and checks done
  bool read_body = false;       // they passed and the body is to be read
  bool has_body = false;        // the request announces a body
  bool close = false;           // the connection ends after the response
  int answered_status = 0;      // the status the framework answered with, 0 before
  std::string answered_body;    // the body as the framework answered it, before any compression
  bool body_in_memory = false;  // the answered body is written from memory, not from its source
};

// Takes an application's requests through the stages of the HTTP library: the head (routing,
// login guard, CSRF header, limits) before any body byte is read, then the body and the view,
// and the hooks once the response has been sent.
class Dispatcher {
 public:
  explicit Dispatcher(Application& app) : _app(app) {}

  // "Expect: 100-continue": 100 when the request may send its body, else the status of the
  // answer now in `res`.
  int on_expect(const httplib::Request& raw, httplib::Response& res, RequestState& state);
  // Before the body: true when `res` holds the answer (the body is then never read).
  bool on_head(const httplib::Request& raw, httplib::Response& res, RequestState& state);
  // Reads the body through `reader`, then runs the view.
  void on_body(const httplib::Request& raw, httplib::Response& res,
               const httplib::ContentReader& reader, RequestState& state);
  // After the response has been handed to the connection: the after-request hooks.
  void on_sent(const httplib::Request& raw, const httplib::Response& res, RequestState& state);
  // Fills a response of the library's own (a malformed request, say) that has no body yet.
  static void fill_error(httplib::Response& res);
  // The whole text of an answer that ends its connection, given without the library (the
  // server's refusal of a body it read itself): status line, the headers every answer of a view
  // has, and the body.
  static std::string closing_answer(const Response& page);

 private:
  // Routing and the checks; the answer when they refuse (or answer OPTIONS).
  std::optional<Response> check(const httplib::Request& raw, RequestState& state);
  Response refuse(Request& request, Response response, RequestState& state);
  Response unauthorized(Request& request);
  Response run_view(Request& request);
  bool read_buffered(Request& request, const httplib::ContentReader& reader, int& status);
  bool read_upload(Request& request, const httplib::ContentReader& reader, int& status);
  // `routed`: the library writes the answer as a routed one, its body as send_body gives it;
  // otherwise (an answer to "Expect") it writes it as it stands, and the length is set here.
  void answer(Request* request, Response response, httplib::Response& res, RequestState& state,
              bool routed = true);
  // A routed answer's body, compressed where the client takes it and it pays.
  static void send_body(const Request* request, Response response, httplib::Response& res,
                        SocketStream& stream);

  Application& _app;
};

}  // namespace dcf::webserver::framework
