#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "toolbox/json.hpp"

namespace dcf::webserver::framework {

using toolbox::Json;

// The standard reason phrase of a status code ("OK", "Not Found"); "Unknown" for others.
std::string_view reason_phrase(int status);
// "200 OK".
std::string status_line(int status);

// An open file whose content a response sends straight from disk. The file stays readable
// through it even when its path is removed meanwhile.
class OpenFile {
 public:
  // Opens a regular file for reading; dcf::OSError when it cannot be opened or is no regular
  // file.
  explicit OpenFile(const std::string& path);
  // Takes over `fd`, open for reading on a regular file (one without a name included), which it
  // closes; dcf::OSError, with `fd` closed, when it is no regular file.
  static std::shared_ptr<OpenFile> adopt(int fd);
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  int fd() const { return _fd; }
  std::size_t size() const { return _size; }

 private:
  OpenFile() = default;
  // Checks that the open `_fd` is a regular file and takes its size; closes it otherwise.
  void take_size(std::string_view shown);

  int _fd = -1;
  std::size_t _size = 0;
};

// What a view answers. A response either carries its body or a file sent from disk (direct
// pass-through: the body is never read into memory).
struct Response {
  int status = 200;
  std::string content_type = "text/html; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::shared_ptr<OpenFile> file;

  void set_header(std::string name, std::string value);
};

// A JSON reply with the system's JSON text.
Response json_response(const Json& value, int status = 200);
// A redirect to `location` (a path on this server, or a URL).
Response redirect(std::string location, int status = 302);
// An HTML page.
Response html_response(std::string html, int status = 200);
// The standard answer of the framework for an error status: a short HTML page.
Response error_response(int status);

struct SendFileOptions {
  bool as_attachment = false;
  // The file name offered to the browser; the last component of the path when empty.
  std::string download_name;
  // Derived from the download name's extension when empty.
  std::string content_type;
};
// The file at `path`, opened now (dcf::OSError when it cannot be: the request then fails with
// the internal-error answer) and sent from disk.
Response send_file(const std::string& path, const SendFileOptions& options = {});

// The content type of a file name by its extension; "application/octet-stream" when unknown.
std::string guess_content_type(std::string_view file_name);

// Thrown by a view (or by the request's body readers) to answer with an error status: the
// framework answers with error_response(status), or with `response` when one is given.
class HttpError : public std::runtime_error {
 public:
  explicit HttpError(int status, std::string description = {});
  HttpError(int status, Response response);
  int status() const { return _status; }
  const std::optional<Response>& response() const { return _response; }

 private:
  int _status;
  std::optional<Response> _response;
};

}  // namespace dcf::webserver::framework
