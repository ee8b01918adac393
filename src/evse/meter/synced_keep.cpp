#include "src/evse/meter/synced_keep.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "platform/errors.hpp"
#include "platform/unique_fd.hpp"
#include "src/utils/constants.hpp"

namespace dcf::evse {
namespace {

// "<payload length, 8 hex digits> <its CRC-32, 8 hex digits>\n", then the payload.
constexpr std::size_t HEADER_BYTES = 18;

// Written only by configure_folder, before the threads that read it exist.
std::optional<std::filesystem::path> g_folder;

[[noreturn]] void throw_os_error(int err, const std::string& what) {
  throw OSError(err, what + ": " + std::strerror(err));
}

std::uint32_t check_sum(std::string_view text) {
  return static_cast<std::uint32_t>(
      ::crc32(0L, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
}

std::string slot_text(const SyncedKeep::State& state, bool with_record) {
  toolbox::Json payload = toolbox::Json::object();
  payload["seq"] = state.seq;
  payload["register"] = state.register_wh;
  if (state.kept_at) {
    payload["kept_at"] = *state.kept_at;
  }
  if (with_record && state.record) {
    payload["record"] = *state.record;
  }
  const std::string body = toolbox::dump_json(payload);
  char header[HEADER_BYTES + 1];
  std::snprintf(header, sizeof header, "%08zx %08x\n", body.size(),
                static_cast<unsigned>(check_sum(body)));
  return std::string(header, HEADER_BYTES) + body;
}

std::optional<SyncedKeep::State> slot_state(std::string_view slot) {
  if (slot.size() < HEADER_BYTES || slot[8] != ' ' || slot[17] != '\n') {
    return std::nullopt;
  }
  unsigned long length = 0;
  unsigned long sum = 0;
  const std::string header(slot.substr(0, HEADER_BYTES));
  if (std::sscanf(header.c_str(), "%8lx %8lx", &length, &sum) != 2 ||
      length > slot.size() - HEADER_BYTES) {
    return std::nullopt;
  }
  const std::string_view body = slot.substr(HEADER_BYTES, length);
  if (check_sum(body) != sum) {
    return std::nullopt;  // torn, or never written
  }
  try {
    const toolbox::Json payload = toolbox::parse_json(std::string(body));
    SyncedKeep::State state;
    state.seq = payload.at("seq").get<std::uint64_t>();
    state.register_wh = payload.at("register").get<double>();
    if (const auto at = payload.find("kept_at"); at != payload.end()) {
      state.kept_at = at->get<double>();
    }
    if (const auto record = payload.find("record");
        record != payload.end() && record->is_object()) {
      state.record = *record;
    }
    return state;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void sync_folder(const std::filesystem::path& folder) {
  const platform::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0 || ::fsync(dir.get()) != 0) {
    throw_os_error(errno, "Could not sync the folder " + folder.string());
  }
}

}  // namespace

void SyncedKeep::configure_folder(std::optional<std::filesystem::path> folder) {
  g_folder = std::move(folder);
}

std::filesystem::path SyncedKeep::of_connector(int conn_id) {
  const std::filesystem::path folder =
      g_folder ? *g_folder
               : std::filesystem::path(utils::get_constant("data_dir").get<std::string>());
  return folder / ("kept_charge-" + std::to_string(conn_id));
}

std::optional<SyncedKeep::State> SyncedKeep::read() const {
  const platform::UniqueFd fd(::open(_file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    return std::nullopt;
  }
  std::string bytes(2 * SLOT_BYTES, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n =
        ::pread(fd.get(), bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  std::optional<State> newest;
  for (std::size_t at = 0; at < bytes.size(); at += SLOT_BYTES) {
    std::optional<State> state =
        slot_state(std::string_view(bytes).substr(at, std::min(SLOT_BYTES, bytes.size() - at)));
    if (state && (!newest || state->seq > newest->seq)) {
      newest = std::move(state);
    }
  }
  return newest;
}

void SyncedKeep::open_file() {
  const std::optional<State> found = read();
  int fd = ::open(_file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    std::error_code ec;
    std::filesystem::create_directories(_file.parent_path(), ec);
    fd = ::open(_file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Both slots, and the folder's entry, on the device before the first one counts; a file
    // made only in part is made again.
    if (fd >= 0 && (::ftruncate(fd, 2 * SLOT_BYTES) != 0 || ::fsync(fd) != 0)) {
      const int err = errno;
      ::close(fd);
      ::unlink(_file.c_str());
      throw_os_error(err, "Could not make " + _file.string());
    }
    if (fd >= 0) {
      try {
        sync_folder(_file.parent_path());
      } catch (...) {
        ::close(fd);
        ::unlink(_file.c_str());
        throw;
      }
    }
  }
  if (fd < 0) {
    throw_os_error(errno, "Could not open " + _file.string());
  }
  _fd.emplace(fd);
  // A file left shorter than its two slots (cut short, or by hand) is sized once.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size < static_cast<off_t>(2 * SLOT_BYTES) &&
      ::ftruncate(fd, 2 * SLOT_BYTES) != 0) {
    const int err = errno;
    _fd.reset();
    throw_os_error(err, "Could not size " + _file.string());
  }
  _last_seq = found ? found->seq : 0;
}

void SyncedKeep::write(State state) {
  if (!_fd) {
    open_file();
  }
  state.seq = _last_seq + 1;
  std::string text = slot_text(state, true);
  if (text.size() > SLOT_BYTES) {
    text = slot_text(state, false);  // the register at least
  }
  const off_t at = static_cast<off_t>((state.seq % 2) * SLOT_BYTES);
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n =
        ::pwrite(_fd->get(), text.data() + done, text.size() - done, at + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      throw_os_error(errno, "Could not write " + _file.string());
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fdatasync(_fd->get()) != 0) {
    throw_os_error(errno, "Could not sync " + _file.string());
  }
  _last_seq = state.seq;
}

}  // namespace dcf::evse
