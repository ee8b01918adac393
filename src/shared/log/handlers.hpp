#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "log/formatter.hpp"
#include "log/log_queue.hpp"
#include "log/logger.hpp"

namespace dcf::log {

// An outlet with its own level and formatter. handle() passes the records at or above the level to
// emit() under the outlet's re-entrant lock; whatever emit() throws is written to standard error,
// never to the caller of the logging call.
class FormattingHandler : public Handler {
 public:
  FormattingHandler();
  ~FormattingHandler() override;

  int level() const { return _level; }
  void set_level(int level) { _level = level; }
  // Set before the outlet is added to a logger.
  void set_formatter(std::unique_ptr<CustomFormatter> formatter) {
    _formatter = std::move(formatter);
  }
  const CustomFormatter* formatter() const { return _formatter.get(); }

  void handle(const LogRecord& record) noexcept override;

 protected:
  virtual void emit(const LogRecord& record) = 0;
  // The record as a line (the message alone when no formatter is set), appended to `out`.
  void format(const LogRecord& record, std::string& out) const;
  // Whether handle() holds the outlet's lock around emit(). An outlet that waits on locks of
  // other layers (a connection pool) must not hold a fork-guarded lock meanwhile.
  virtual bool serialised() const { return true; }

 private:
  int _level = NOTSET;
  std::unique_ptr<CustomFormatter> _formatter;
  std::recursive_mutex _lock;  // serialises emit()
};

// Writes each line and a line feed to a stream (standard output by default) and flushes it.
class StreamHandler : public FormattingHandler {
 public:
  explicit StreamHandler(std::FILE* stream = stdout) : _stream(stream) {}

 protected:
  void emit(const LogRecord& record) override;

 private:
  std::FILE* _stream;
};

// Puts each line on the shared log queue without waiting. A line that does not fit is dropped
// with a note on standard error.
class QueueHandler : public FormattingHandler {
 public:
  explicit QueueHandler(LogQueue& queue) : _queue(queue) {}

 protected:
  void emit(const LogRecord& record) override;

 private:
  LogQueue& _queue;  // not owned: shared by every logger
};

}  // namespace dcf::log
