#include "webserver/framework/response.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "toolbox/errors.hpp"
#include "webserver/framework/url.hpp"

namespace dcf::webserver::framework {
namespace {

struct Reason {
  int status;
  std::string_view text;
};

constexpr Reason kReasons[] = {
    {100, "Continue"},
    {200, "OK"},
    {201, "Created"},
    {204, "No Content"},
    {206, "Partial Content"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {408, "Request Timeout"},
    {411, "Length Required"},
    {413, "Request Entity Too Large"},
    {414, "Request-URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {503, "Service Unavailable"},
};

struct Description {
  int status;
  std::string_view text;
};

constexpr Description kDescriptions[] = {
    {400, "The browser (or proxy) sent a request that this server could not understand."},
    {403, "You don't have the permission to access the requested resource."},
    {404, "The requested URL was not found on the server."},
    {405, "The method is not allowed for the requested URL."},
    {413, "The data value transmitted exceeds the capacity limit."},
    {415, "The server does not support the media type transmitted in the request."},
    {429, "This user has exceeded an allotted request count. Try again later."},
    {500, "The server encountered an internal error and was unable to complete your request."},
};

std::string html_escape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// The offered file name in a Content-Disposition header: quoted, without control characters;
// with a percent-encoded UTF-8 form beside an ASCII stand-in when it is not plain ASCII.
std::string disposition_file_name(std::string_view name) {
  std::string ascii;
  bool plain = true;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) {
      continue;
    }
    if (c >= 0x80) {
      plain = false;
      if ((c & 0xC0) != 0x80) {
        ascii.push_back('_');
      }
      continue;
    }
    if (c == '"' || c == '\\') {
      ascii.push_back('\\');
    }
    ascii.push_back(ch);
  }
  std::string out = "filename=\"" + ascii + "\"";
  if (!plain) {
    std::string clean;
    for (const char ch : name) {
      const auto c = static_cast<unsigned char>(ch);
      if (c >= 0x20 && c != 0x7F) {
        clean.push_back(ch);
      }
    }
    out += "; filename*=UTF-8''" + percent_encode(clean);
  }
  return out;
}

std::string_view base_name(std::string_view path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string_view reason_phrase(int status) {
  for (const Reason& r : kReasons) {
    if (r.status == status) {
      return r.text;
    }
  }
  return "Unknown";
}

std::string status_line(int status) {
  return std::to_string(status) + " " + std::string(reason_phrase(status));
}

OpenFile::OpenFile(const std::string& path) {
  _fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (_fd < 0) {
    const int err = errno;
    throw dcf::OSError(
        err, "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path + "'");
  }
  take_size(path);
}

std::shared_ptr<OpenFile> OpenFile::adopt(int fd) {
  std::shared_ptr<OpenFile> file(new OpenFile());
  file->_fd = fd;
  file->take_size("descriptor " + std::to_string(fd));
  return file;
}

void OpenFile::take_size(std::string_view shown) {
  struct stat st {};
  if (::fstat(_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(_fd);
    _fd = -1;
    throw dcf::OSError(EISDIR, "Not a regular file: '" + std::string(shown) + "'");
  }
  _size = static_cast<std::size_t>(st.st_size);
}

OpenFile::~OpenFile() {
  if (_fd >= 0) {
    ::close(_fd);
  }
}

void Response::set_header(std::string name, std::string value) {
  for (auto& [n, v] : headers) {
    if (n == name) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

Response json_response(const Json& value, int status) {
  Response r;
  r.status = status;
  r.content_type = "application/json";
  r.body = toolbox::dump_json(value);
  return r;
}

Response redirect(std::string location, int status) {
  Response r;
  r.status = status;
  const std::string escaped = html_escape(location);
  r.body =
      "<!doctype html>\n<html lang=en>\n<title>Redirecting...</title>\n<h1>Redirecting...</h1>\n"
      "<p>You should be redirected automatically to the target URL: <a href=\"" +
      escaped + "\">" + escaped + "</a>. If not, click the link.\n";
  r.set_header("Location", std::move(location));
  return r;
}

Response html_response(std::string html, int status) {
  Response r;
  r.status = status;
  r.body = std::move(html);
  return r;
}

Response error_response(int status) {
  std::string_view description;
  for (const Description& d : kDescriptions) {
    if (d.status == status) {
      description = d.text;
    }
  }
  const std::string line = status_line(status);
  std::string html = "<!doctype html>\n<html lang=en>\n<title>" + line + "</title>\n<h1>" +
                     std::string(reason_phrase(status)) + "</h1>\n";
  if (!description.empty()) {
    html += "<p>" + std::string(description) + "</p>\n";
  }
  return html_response(std::move(html), status);
}

Response send_file(const std::string& path, const SendFileOptions& options) {
  Response r;
  r.file = std::make_shared<OpenFile>(path);
  const std::string name =
      options.download_name.empty() ? std::string(base_name(path)) : options.download_name;
  r.content_type = options.content_type.empty() ? guess_content_type(name) : options.content_type;
  if (options.as_attachment) {
    r.set_header("Content-Disposition", "attachment; " + disposition_file_name(name));
  }
  return r;
}

std::string guess_content_type(std::string_view file_name) {
  struct Type {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".log", "text/plain; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".map", "application/json"},
      {".zip", "application/zip"},
      {".gz", "application/gzip"},
  };
  const std::string_view name = base_name(file_name);
  const std::size_t dot = name.find_last_of('.');
  if (dot != std::string_view::npos) {
    std::string ext(name.substr(dot));
    for (char& c : ext) {
      if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c - 'A' + 'a');
      }
    }
    for (const Type& t : kTypes) {
      if (t.ext == ext) {
        return std::string(t.type);
      }
    }
  }
  return "application/octet-stream";
}

HttpError::HttpError(int status, std::string description)
    : std::runtime_error(description.empty() ? status_line(status) : std::move(description)),
      _status(status) {}

HttpError::HttpError(int status, Response response)
    : std::runtime_error(status_line(status)), _status(status), _response(std::move(response)) {}

}  // namespace dcf::webserver::framework
