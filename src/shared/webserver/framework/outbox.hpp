#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "webserver/framework/response.hpp"

namespace dcf::webserver::framework {

// The bytes a connection owes its client, in order, sent only as far as the socket takes them
// without waiting. Short texts (status lines, headers, the library's own answers) are copied in;
// a body is queued where it lies, in memory or in an open file, and read only as it is sent, so
// that an answer waiting for a slow reader costs no copy of its body.
class Outbox {
 public:
  enum class Sent { All, Some, Failed };

  void append(std::string_view bytes);
  // `length` bytes of `text` from `offset`, kept alive until sent.
  void append(std::shared_ptr<const std::string> text, std::size_t offset, std::size_t length);
  // `length` bytes of `file` from `offset`, kept open until sent.
  void append(std::shared_ptr<const OpenFile> file, std::size_t offset, std::size_t length);

  // Sends to the non-blocking socket `fd` until all is gone (All), the socket takes no more
  // (Some), or the connection fails or a file has fewer bytes than it was to send (Failed).
  // `progress` is set when any byte went.
  Sent send(int fd, bool& progress);

  bool empty() const { return _pieces.empty(); }
  // The copied bytes not yet sent.
  std::size_t copied() const { return _copied; }
  void clear();

 private:
  struct Piece {
    std::string copy;                   // the bytes themselves, when copied
    std::shared_ptr<const void> owner;  // what keeps a body's memory or file alive
    const char* memory = nullptr;       // a body in memory
    int fd = -1;                        // a body in a file
    std::size_t offset = 0;             // of the next byte to send, in the copy, memory or file
    std::size_t left = 0;
  };
  // A body's stretch: in memory at `memory`, or in the file `fd`.
  void append_body(std::shared_ptr<const void> owner, const char* memory, int fd,
                   std::size_t offset, std::size_t length);
  Sent send_file(int fd, Piece& piece, bool& progress);
  Sent send_memory(int fd, bool& progress);

  std::deque<Piece> _pieces;
  std::size_t _copied = 0;
};

}  // namespace dcf::webserver::framework
