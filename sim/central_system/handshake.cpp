#include "sim/central_system/handshake.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <type_traits>

#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "toolbox/constant_time.hpp"

namespace dcf::sim::central_system {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

// Bounds on what a connecting client can hold up: the opening request, the answer to it, and
// later the closing handshake.
constexpr auto kHandshakeDeadline = std::chrono::seconds(5);
constexpr std::uint64_t kLongestRequestBody = 64 * 1024;

std::vector<std::string> offered_subprotocols(const OpeningRequest& request) {
  std::vector<std::string> offered;
  const auto fields = request.equal_range(http::field::sec_websocket_protocol);
  for (auto field = fields.first; field != fields.second; ++field) {
    const std::string_view list = field->value();
    std::size_t start = 0;
    while (start <= list.size()) {
      std::size_t end = list.find(',', start);
      if (end == std::string_view::npos) {
        end = list.size();
      }
      std::string_view item = list.substr(start, end - start);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) {
        item.remove_prefix(1);
      }
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) {
        item.remove_suffix(1);
      }
      if (!item.empty()) {
        offered.emplace_back(item);
      }
      start = end + 1;
    }
  }
  return offered;
}

template <class Stream>
asio::awaitable<void> answer_refusal(Stream& stream, const OpeningRequest& request,
                                     const Refusal& refusal) {
  http::response<http::string_body> response{static_cast<http::status>(refusal.status),
                                             request.version()};
  response.set(http::field::connection, "close");
  response.set(http::field::content_type, "text/plain");
  response.body() = refusal.reason + "\n";
  response.prepare_payload();
  beast::get_lowest_layer(stream).expires_after(kHandshakeDeadline);
  auto [ec, n] = co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
  (void)ec;
  (void)n;
  beast::error_code ignored;
  beast::get_lowest_layer(stream).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
}

Json refusal_fields(const std::string& path, std::optional<unsigned> status,
                    const std::string& reason) {
  Json fields = Json::object();
  fields["path"] = path;
  fields["status"] = status ? Json(*status) : Json(nullptr);
  fields["reason"] = reason;
  return fields;
}

}  // namespace

std::variant<Opening, Refusal> admit(const OpeningRequest& request, const Admission& admission) {
  if (admission.refuse_status != 0) {
    return Refusal{admission.refuse_status, "refused by command"};
  }
  if (!websocket::is_upgrade(request)) {
    return Refusal{400, "not a websocket upgrade"};
  }
  if (admission.credentials) {
    const auto header = request.find(http::field::authorization);
    const std::optional<std::string> given =
        header == request.end() ? std::nullopt : basic_credentials(header->value());
    if (!given || !toolbox::equal_in_constant_time(*given, *admission.credentials)) {
      return Refusal{401, "bad or missing credentials"};
    }
  }
  Opening opening;
  opening.path = std::string(request.target());
  std::string_view path = opening.path;
  path = path.substr(0, path.find('?'));
  opening.identity = std::string(path.substr(path.rfind('/') + 1));
  if (opening.identity.empty()) {
    return Refusal{404, "no charge point identity in the path"};
  }
  opening.subprotocols = offered_subprotocols(request);
  for (const std::string& offered : opening.subprotocols) {
    if (offered == kSubprotocol) {
      opening.protocol = offered;
    }
  }
  return opening;
}

Json describe_headers(const OpeningRequest& request) {
  Json headers = Json::object();
  for (const auto& field : request) {
    const std::string name(field.name_string());
    if (field.name() == http::field::authorization) {
      headers[name] = describe_authorization(field.value());
    } else if (headers.contains(name) && headers[name].is_string()) {
      headers[name] = headers[name].get<std::string>() + ", " + std::string(field.value());
    } else {
      headers[name] = std::string(field.value());
    }
  }
  return headers;
}

namespace {

template <class Stream>
asio::awaitable<std::optional<OpenedLink>> open_on(Stream stream, int number, Record& record,
                                                   const Admission& admission) {
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.body_limit(kLongestRequestBody);
  beast::get_lowest_layer(stream).expires_after(kHandshakeDeadline);
  auto [read_error, n] =
      co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (read_error) {
    // Nothing readable came: no websocket and no path to speak of.
    record.write(number, "refused",
                 refusal_fields("", std::nullopt, "opening request: " + read_error.message()));
    co_return std::nullopt;
  }
  OpeningRequest request = parser.release();
  const auto decision = admit(request, admission);
  if (const auto* refusal = std::get_if<Refusal>(&decision)) {
    record.write(number, "refused",
                 refusal_fields(std::string(request.target()), refusal->status, refusal->reason));
    co_await answer_refusal(stream, request, *refusal);
    co_return std::nullopt;
  }
  Opening opening = std::get<Opening>(decision);
  beast::get_lowest_layer(stream).expires_never();
  websocket::stream<Stream> ws(std::move(stream));
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = kHandshakeDeadline;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  const std::optional<std::string> protocol = opening.protocol;
  ws.set_option(websocket::stream_base::decorator([protocol](websocket::response_type& response) {
    if (protocol) {
      response.set(http::field::sec_websocket_protocol, *protocol);
    }
  }));
  auto [accept_error] = co_await ws.async_accept(request, asio::as_tuple(asio::use_awaitable));
  if (accept_error) {
    // The websocket layer has answered the request itself.
    const unsigned status = accept_error == websocket::error::bad_sec_version ? 426 : 400;
    record.write(
        number, "refused",
        refusal_fields(opening.path, status, "websocket handshake: " + accept_error.message()));
    co_return std::nullopt;
  }
  Json fields = Json::object();
  fields["path"] = opening.path;
  fields["identity"] = opening.identity;
  fields["subprotocols"] = opening.subprotocols;
  fields["protocol"] = opening.protocol ? Json(*opening.protocol) : Json(nullptr);
  fields["headers"] = describe_headers(request);
  record.write(number, "open", fields);
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    co_return OpenedLink{std::move(opening), make_plain_link(std::move(ws))};
  } else {
    co_return OpenedLink{std::move(opening), make_tls_link(std::move(ws))};
  }
}

}  // namespace

asio::awaitable<std::optional<OpenedLink>> open_websocket(asio::ip::tcp::socket socket, int number,
                                                          Record& record,
                                                          const Admission& admission,
                                                          asio::ssl::context* tls) {
  beast::tcp_stream stream(std::move(socket));
  if (tls == nullptr) {
    std::optional<OpenedLink> opened =
        co_await open_on(std::move(stream), number, record, admission);
    co_return opened;
  }
  beast::ssl_stream<beast::tcp_stream> secure(std::move(stream), *tls);
  beast::get_lowest_layer(secure).expires_after(kHandshakeDeadline);
  auto [tls_error] = co_await secure.async_handshake(asio::ssl::stream_base::server,
                                                     asio::as_tuple(asio::use_awaitable));
  if (tls_error) {
    record.write(number, "refused",
                 refusal_fields("", std::nullopt, "TLS handshake: " + tls_error.message()));
    co_return std::nullopt;
  }
  std::optional<OpenedLink> opened = co_await open_on(std::move(secure), number, record, admission);
  co_return opened;
}

}  // namespace dcf::sim::central_system
