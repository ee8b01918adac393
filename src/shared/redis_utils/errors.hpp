#pragma once

#include <string>

#include "toolbox/errors.hpp"

// Errors of the Redis client. A lost or refused connection, and a server that does not answer
// within the command deadline, is dcf::ConnectionError; these are the client's own kinds beside
// it.
namespace dcf::redis_utils {

class RedisError : public dcf::Error {
 public:
  using Error::Error;
};

// A value the client cannot send (anything but text, raw bytes and numbers).
class DataError : public RedisError {
 public:
  using RedisError::RedisError;
};

// An error reply of the server; what() is the server's text.
class ResponseError : public RedisError {
 public:
  using RedisError::RedisError;
};

// A named lock that could not be acquired or released.
class LockError : public RedisError {
 public:
  using RedisError::RedisError;
};

// Release of a lock whose ownership mark is gone (it expired, maybe taken by another holder).
class LockNotOwnedError : public LockError {
 public:
  using LockError::LockError;
};

}  // namespace dcf::redis_utils
