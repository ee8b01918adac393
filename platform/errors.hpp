#pragma once

#include <stdexcept>
#include <string>

// The general error kinds that the system tells apart. Each area derives its own named
// exceptions from these; what() is always the message text the system shows.
namespace dcf {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A missing key. what() is the key quoted, as it prints; key() is the key itself.
class KeyError : public Error {
 public:
  explicit KeyError(const std::string& key) : Error("'" + key + "'"), _key(key) {}
  const std::string& key() const { return _key; }

 private:
  std::string _key;
};

// A value of the right kind but wrong content.
class ValueError : public Error {
 public:
  using Error::Error;
};

// A value of the wrong kind.
class TypeError : public Error {
 public:
  using Error::Error;
};

class IndexError : public Error {
 public:
  using Error::Error;
};

class AttributeError : public Error {
 public:
  using Error::Error;
};

// A service used in a state that does not allow it (for instance before it was set up).
class RuntimeError : public Error {
 public:
  using Error::Error;
};

// A number too large for where it has to go (a byte, a 16-bit field).
class OverflowError : public Error {
 public:
  using Error::Error;
};

class TimeoutError : public Error {
 public:
  using Error::Error;
};

class ConnectionError : public Error {
 public:
  using Error::Error;
};

// An operating-system call failed; errno is kept.
class OSError : public Error {
 public:
  OSError(int err, const std::string& what) : Error(what), _errno(err) {}
  int error_number() const { return _errno; }

 private:
  int _errno;
};

// An internal check that failed: a received frame whose checksum does not match, for one.
class AssertionError : public Error {
 public:
  using Error::Error;
};

class NotImplementedError : public Error {
 public:
  using Error::Error;
};

// The text of the exception in flight ("unknown error" for one that is no std::exception). Call
// it from inside a catch block.
inline std::string current_error_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace dcf
