#include "webserver/blueprints/setup_tabs/upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>
#include <optional>
#include <utility>

#include "toolbox/appupdater/app_updater.hpp"
#include "toolbox/appupdater/errors.hpp"
#include "toolbox/errors.hpp"
#include "webserver/framework/application.hpp"
#include "webserver/framework/request.hpp"
#include "webserver/framework/response.hpp"

namespace dcf::webserver::blueprints::setup_tabs {

namespace {

// A read-only descriptor of an uploaded file.
class OpenUpload {
 public:
  explicit OpenUpload(const std::filesystem::path& path)
      : _fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (_fd < 0) {
      const int error = errno;
      throw OSError(error, "Cannot open " + path.string() + ": " + std::strerror(error));
    }
  }
  ~OpenUpload() { ::close(_fd); }
  OpenUpload(const OpenUpload&) = delete;
  OpenUpload& operator=(const OpenUpload&) = delete;
  int fd() const { return _fd; }

 private:
  int _fd;
};

// Removes `path` when it is still the file open as `fd` (another upload may have taken the name
// meanwhile).
void remove_if_same(const std::filesystem::path& path, int fd) {
  struct stat open_file {};
  struct stat named {};
  if (::fstat(fd, &open_file) == 0 && ::lstat(path.c_str(), &named) == 0 &&
      open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino) {
    ::unlink(path.c_str());
  }
}

framework::Response reply(std::string_view member, const std::string& text, int status) {
  return framework::json_response({{std::string(member), text}, {"status", status}}, status);
}

// The text of the innermost cause of `e` (its own text when it has none).
std::string innermost_text(const std::exception& e) {
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& cause) {
    return innermost_text(cause);
  } catch (...) {
  }
  return e.what();
}

// The error's text, followed by what caused it at the bottom: "Failed to install the update"
// alone does not tell the user what is wrong with the package.
std::string refusal_text(const std::exception& e) {
  std::string text = e.what();
  const std::string cause = innermost_text(e);
  if (cause != text) {
    text += ": " + cause;
  }
  return text;
}

}  // namespace

std::optional<std::string> upload_base_name(std::string_view client_name) {
  const std::size_t slash = client_name.find_last_of("/\\");
  const std::string_view base =
      slash == std::string_view::npos ? client_name : client_name.substr(slash + 1);
  if (base.empty() || base == "." || base == ".." || base.size() > NAME_MAX) {
    return std::nullopt;
  }
  for (const char c : base) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      return std::nullopt;
    }
  }
  return std::string(base);
}

void register_shared_setup_upload_routes(framework::Blueprint& bp,
                                         const std::filesystem::path& zip_directory) {
  const framework::View upload_file = [zip_directory](framework::Request& request) {
    if (request.method() != "POST") {
      return framework::render_template(request, "upload.html");
    }
    const framework::UploadedFile* file = request.file("file");
    const std::optional<std::string> base =
        file != nullptr ? upload_base_name(file->filename) : std::nullopt;
    if (!base) {
      // The page's one field: the file.
      constexpr const char* NO_FILE = "No file provided";
      return framework::json_response(
          {{"error", NO_FILE}, {"fields", {{"file", NO_FILE}}}, {"status", 400}}, 400);
    }
    // Errors of the folder or the rename end the request with the framework's 500 answer; the
    // temporary file is removed with the request.
    std::filesystem::create_directories(zip_directory);
    const std::filesystem::path target = zip_directory / *base;
    // Opened before it takes its name: the updater checks and installs this very file, even if
    // another upload replaces the name meanwhile.
    const OpenUpload upload(file->path);
    std::filesystem::rename(file->path, target);
    std::optional<framework::Response> refused;
    const std::string refusal_line = "Update package " + *base + " refused";
    try {
      appupdater::AppUpdater::instance().update(
          {.zip_file = target.string(), .zip_fd = upload.fd()});
    } catch (const appupdater::AppUpdaterException& e) {
      request.app().logger().exception(refusal_line);
      refused = reply("error", refusal_text(e), 500);
    } catch (const std::exception& e) {
      request.app().logger().exception(refusal_line);
      refused = reply("error", "Unknown error: " + refusal_text(e), 500);
    }
    if (refused) {
      // A refused package is of no use: repeated attempts would fill the station's storage.
      remove_if_same(target, upload.fd());
      return std::move(*refused);
    }
    return reply("msg", "Upload performed successfully", 200);
  };
  bp.route("/upload", {"GET", "POST"}, "upload_file", upload_file,
           {.body = framework::BodyKind::Upload, .upload_folder = zip_directory / INCOMING_FOLDER});
}

}  // namespace dcf::webserver::blueprints::setup_tabs
