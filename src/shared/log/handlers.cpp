/*
 * Carries records from the loggers to their outlets. handle() filters by level, takes the lock if
 * the outlet wants it and calls the subclass's emit(), which formats into a per-thread buffer and
 * writes to a stream or queue.
 */
#include "log/handlers.hpp"

#include <exception>

#include "log/escape.hpp"
#include "platform/fork_guard.hpp"

namespace dcf::log {
namespace {

// Writes directly to standard error, so reporting a logging failure does not itself go through a
// logger.
void note(std::string_view text) noexcept {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// The next call on the same thread empties this buffer, so a line must be used up before then.
std::string& line_buffer() {
  thread_local std::string buffer;
  buffer.clear();
  return buffer;
}

}  // namespace

FormattingHandler::FormattingHandler() {
  platform::register_fork_remade(_lock);
}

FormattingHandler::~FormattingHandler() {
  // The registration has to end while the lock still exists.
  platform::forget_fork_guarded(&_lock);
}

void FormattingHandler::format(const LogRecord& record, std::string& out) const {
  if (_formatter) {
    _formatter->format_to(record, out);
  } else {
    append_escaped(out, record.text());
    if (!record.exc_text.empty()) {
      out += '\n';
      out += record.exc_text;
    }
  }
}

void FormattingHandler::handle(const LogRecord& record) noexcept {
  if (record.level < _level) {
    return;
  }
  try {
    if (serialised()) {
      std::lock_guard lock(_lock);
      emit(record);
    } else {
      emit(record);
    }
  } catch (const std::exception& e) {
    note("Logging error: ");
    note(e.what());
    note("\n");
  } catch (...) {
    note("Logging error: unknown exception\n");
  }
}

void StreamHandler::emit(const LogRecord& record) {
  std::string& line = line_buffer();
  format(record, line);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), _stream);
  std::fflush(_stream);
}

void QueueHandler::emit(const LogRecord& record) {
  // Standard exceptions end here with their own note; others reach the handler in handle().
  try {
    std::string& line = line_buffer();
    format(record, line);
    if (!_queue.put_nowait(line)) {
      note("Dropped log message due to full queue.");
    }
  } catch (const std::exception& e) {
    note("Dropped log message due to unexpected exception. ");
    note(e.what());
  }
}

}  // namespace dcf::log
