#include "webserver/framework/outbox.hpp"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

namespace dcf::webserver::framework {
namespace {

// In-memory pieces gathered into one send: a head and a short body leave in one segment.
constexpr std::size_t kGathered = 16;
// The most one sendfile call is asked for.
constexpr std::size_t kFileStep = 1 << 20;

bool would_block(int err) {
  return err == EAGAIN || err == EWOULDBLOCK;
}

}  // namespace

void Outbox::append(std::string_view bytes) {
  if (bytes.empty()) {
    return;
  }
  _copied += bytes.size();
  // Copies that follow one another share a piece.
  if (!_pieces.empty() && _pieces.back().owner == nullptr && _pieces.back().fd < 0) {
    _pieces.back().copy.append(bytes);
    _pieces.back().left += bytes.size();
    return;
  }
  Piece piece;
  piece.copy.assign(bytes);
  piece.left = bytes.size();
  _pieces.push_back(std::move(piece));
}

void Outbox::append(std::shared_ptr<const std::string> text, std::size_t offset,
                    std::size_t length) {
  const char* memory = text->data();
  append_body(std::move(text), memory, -1, offset, length);
}

void Outbox::append(std::shared_ptr<const OpenFile> file, std::size_t offset, std::size_t length) {
  const int fd = file->fd();
  append_body(std::move(file), nullptr, fd, offset, length);
}

void Outbox::append_body(std::shared_ptr<const void> owner, const char* memory, int fd,
                         std::size_t offset, std::size_t length) {
  if (length == 0) {
    return;
  }
  if (!_pieces.empty()) {
    Piece& last = _pieces.back();
    if (last.owner == owner && last.memory == memory && last.fd == fd &&
        last.offset + last.left == offset) {
      last.left += length;  // the next stretch of the same body
      return;
    }
  }
  Piece piece;
  piece.owner = std::move(owner);
  piece.memory = memory;
  piece.fd = fd;
  piece.offset = offset;
  piece.left = length;
  _pieces.push_back(std::move(piece));
}

void Outbox::clear() {
  _pieces.clear();
  _copied = 0;
}

Outbox::Sent Outbox::send(int fd, bool& progress) {
  while (!_pieces.empty()) {
    Piece& front = _pieces.front();
    const Sent sent = front.fd >= 0 ? send_file(fd, front, progress) : send_memory(fd, progress);
    if (sent != Sent::All) {
      return sent;
    }
  }
  return Sent::All;
}

Outbox::Sent Outbox::send_file(int fd, Piece& piece, bool& progress) {
  while (piece.left > 0) {
    auto offset = static_cast<off_t>(piece.offset);
    const ssize_t n = ::sendfile(fd, piece.fd, &offset, std::min(piece.left, kFileStep));
    if (n > 0) {
      progress = true;
      piece.offset += static_cast<std::size_t>(n);
      piece.left -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && would_block(errno)) {
      return Sent::Some;
    }
    return Sent::Failed;  // the connection failed, or the file ended early
  }
  _pieces.pop_front();
  return Sent::All;
}

// Sends the in-memory pieces at the front (up to the first file piece).
Outbox::Sent Outbox::send_memory(int fd, bool& progress) {
  for (;;) {
    iovec parts[kGathered];
    std::size_t count = 0;
    for (auto it = _pieces.begin(); it != _pieces.end() && it->fd < 0 && count < kGathered; ++it) {
      const char* base = it->memory != nullptr ? it->memory : it->copy.data();
      parts[count].iov_base = const_cast<char*>(base + it->offset);
      parts[count].iov_len = it->left;
      ++count;
    }
    if (count == 0) {
      return Sent::All;
    }
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = count;
    const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return would_block(errno) ? Sent::Some : Sent::Failed;
    }
    progress = progress || n > 0;
    auto sent = static_cast<std::size_t>(n);
    while (sent > 0) {
      Piece& front = _pieces.front();
      const std::size_t taken = std::min(sent, front.left);
      front.offset += taken;
      front.left -= taken;
      sent -= taken;
      if (front.memory == nullptr) {
        _copied -= taken;
      }
      if (front.left == 0) {
        _pieces.pop_front();
      }
    }
    if (_pieces.empty() || _pieces.front().fd >= 0) {
      return Sent::All;
    }
  }
}

}  // namespace dcf::webserver::framework
