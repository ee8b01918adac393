#include "bluetooth/dbus/message_io.hpp"

#include <cstring>

namespace dcf::bluetooth::dbus::detail {
namespace {

[[noreturn]] void fail(int result, const char* what) {
  throw DBusException(ERROR_FAILED, std::string(what) + ": " + std::strerror(-result));
}

void append(sd_bus_message* m, const Value& v) {
  int r = 0;
  switch (v.type()) {
    case 'b': {
      const int b = v.as_bool() ? 1 : 0;
      r = sd_bus_message_append_basic(m, 'b', &b);
      break;
    }
    case 'y': {
      const std::uint8_t x = v.as_byte();
      r = sd_bus_message_append_basic(m, 'y', &x);
      break;
    }
    case 'n': {
      const std::int16_t x = v.as_int16();
      r = sd_bus_message_append_basic(m, 'n', &x);
      break;
    }
    case 'q': {
      const std::uint16_t x = v.as_uint16();
      r = sd_bus_message_append_basic(m, 'q', &x);
      break;
    }
    case 'i': {
      const std::int32_t x = v.as_int32();
      r = sd_bus_message_append_basic(m, 'i', &x);
      break;
    }
    case 'u': {
      const std::uint32_t x = v.as_uint32();
      r = sd_bus_message_append_basic(m, 'u', &x);
      break;
    }
    case 'x': {
      const std::int64_t x = v.as_int64();
      r = sd_bus_message_append_basic(m, 'x', &x);
      break;
    }
    case 't': {
      const std::uint64_t x = v.as_uint64();
      r = sd_bus_message_append_basic(m, 't', &x);
      break;
    }
    case 'd': {
      const double x = v.as_double();
      r = sd_bus_message_append_basic(m, 'd', &x);
      break;
    }
    case 's':
    case 'o':
    case 'g':
      r = sd_bus_message_append_basic(m, v.type(), v.as_string().c_str());
      break;
    case 'v': {
      const Value& inner = v.content();
      r = sd_bus_message_open_container(m, 'v', inner.signature().c_str());
      if (r >= 0) {
        append(m, inner);
        r = sd_bus_message_close_container(m);
      }
      break;
    }
    case 'a': {
      const std::string element = v.signature().substr(1);
      if (element == "y") {
        const Bytes& bytes = v.as_bytes();
        r = sd_bus_message_append_array(m, 'y', bytes.data(), bytes.size());
        break;
      }
      r = sd_bus_message_open_container(m, 'a', element.c_str());
      if (r >= 0) {
        for (const auto& e : v.elements()) {
          append(m, e);
        }
        r = sd_bus_message_close_container(m);
      }
      break;
    }
    case '(':
    case '{': {
      const std::string& sig = v.signature();
      const std::string contents = sig.substr(1, sig.size() - 2);
      r = sd_bus_message_open_container(m, v.type() == '(' ? 'r' : 'e', contents.c_str());
      if (r >= 0) {
        for (const auto& e : v.elements()) {
          append(m, e);
        }
        r = sd_bus_message_close_container(m);
      }
      break;
    }
    default:
      throw DBusException(ERROR_FAILED,
                          "cannot send a D-Bus value of type '" + v.signature() + "'");
  }
  if (r < 0) {
    fail(r, ("appending a value of type '" + v.signature() + "'").c_str());
  }
}

[[noreturn]] void unreadable(int r) {
  throw DBusException(ERROR_INVALID_ARGS,
                      std::string("cannot read the message's arguments: ") + std::strerror(-r));
}

template <typename T>
T read_basic(sd_bus_message* m, char type) {
  T x{};
  const int r = sd_bus_message_read_basic(m, type, &x);
  if (r < 0) {
    unreadable(r);
  }
  return x;
}

Value read_one(sd_bus_message* m);

std::vector<Value> read_container(sd_bus_message* m, char type, const char* contents) {
  int r = sd_bus_message_enter_container(m, type, contents);
  if (r < 0) {
    unreadable(r);
  }
  std::vector<Value> items;
  while ((r = sd_bus_message_at_end(m, 0)) == 0) {
    items.push_back(read_one(m));
  }
  if (r < 0) {
    unreadable(r);
  }
  r = sd_bus_message_exit_container(m);
  if (r < 0) {
    unreadable(r);
  }
  return items;
}

Value read_one(sd_bus_message* m) {
  char type = 0;
  const char* contents = nullptr;
  int r = sd_bus_message_peek_type(m, &type, &contents);
  if (r <= 0) {
    unreadable(r == 0 ? -EBADMSG : r);
  }
  switch (type) {
    case 'b':
      return Value::boolean(read_basic<int>(m, 'b') != 0);
    case 'y':
      return Value::byte(read_basic<std::uint8_t>(m, 'y'));
    case 'n':
      return Value::int16(read_basic<std::int16_t>(m, 'n'));
    case 'q':
      return Value::uint16(read_basic<std::uint16_t>(m, 'q'));
    case 'i':
      return Value::int32(read_basic<std::int32_t>(m, 'i'));
    case 'u':
      return Value::uint32(read_basic<std::uint32_t>(m, 'u'));
    case 'x':
      return Value::int64(read_basic<std::int64_t>(m, 'x'));
    case 't':
      return Value::uint64(read_basic<std::uint64_t>(m, 't'));
    case 'd':
      return Value::dbl(read_basic<double>(m, 'd'));
    case 's':
      return Value::string(read_basic<const char*>(m, 's'));
    case 'o':
      return Value::object_path(read_basic<const char*>(m, 'o'));
    case 'g':
      return Value::signature(read_basic<const char*>(m, 'g'));
    case 'v': {
      auto items = read_container(m, 'v', contents);
      return Value::variant(std::move(items.at(0)));
    }
    case 'a': {
      if (std::strcmp(contents, "y") == 0) {
        const void* data = nullptr;
        std::size_t size = 0;
        r = sd_bus_message_read_array(m, 'y', &data, &size);
        if (r < 0) {
          unreadable(r);
        }
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        return Value::bytes(Bytes(bytes, bytes + size));
      }
      auto items = read_container(m, 'a', contents);
      if (contents[0] == '{') {
        std::vector<std::pair<Value, Value>> entries;
        entries.reserve(items.size());
        for (auto& e : items) {
          entries.emplace_back(e.elements()[0], e.elements()[1]);
        }
        const std::string entry(contents);
        const std::size_t key_length = 1;  // keys are basic types
        return Value::dict(entry.substr(1, key_length),
                           entry.substr(1 + key_length, entry.size() - 2 - key_length),
                           std::move(entries));
      }
      return Value::array(contents, std::move(items));
    }
    case 'r':
      return Value::structure(read_container(m, 'r', contents));
    case 'e': {
      // A dictionary entry, read as a two-field structure; its dictionary takes it apart.
      return Value::structure(read_container(m, 'e', contents));
    }
    default:
      throw DBusException(ERROR_INVALID_ARGS,
                          std::string("unsupported D-Bus type '") + type + "' in the arguments");
  }
}

}  // namespace

void append_values(sd_bus_message* message, const Values& values) {
  for (const auto& v : values) {
    append(message, v);
  }
}

Values read_values(sd_bus_message* message) {
  Values values;
  int r = 0;
  while ((r = sd_bus_message_at_end(message, 1)) == 0) {
    values.push_back(read_one(message));
  }
  if (r < 0) {
    unreadable(r);
  }
  return values;
}

std::string body_signature(sd_bus_message* message) {
  const char* signature = sd_bus_message_get_signature(message, 1);
  return signature != nullptr ? signature : "";
}

void check(int result, const char* what) {
  if (result < 0) {
    fail(result, what);
  }
}

DBusException error_of(const sd_bus_error* error) {
  return DBusException(error->name != nullptr ? error->name : ERROR_FAILED,
                       error->message != nullptr ? error->message : "");
}

}  // namespace dcf::bluetooth::dbus::detail
