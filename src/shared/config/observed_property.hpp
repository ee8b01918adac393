#pragma once

#include <memory>
#include <string>
#include <type_traits>

#include "config/enum.hpp"
#include "config/property_table.hpp"
#include "toolbox/errors.hpp"
#include "toolbox/json_encoder.hpp"
#include "toolbox/shared_arena.hpp"

namespace dcf::config {

// A process-local mirror of one user setting (PtyType::CFG) or run-time value
// (PtyType::DYNAMIC). It reads the store once when built and then follows every change notice
// that its process's listener delivers; reads never go to the store. The held value is read and
// replaced under the property's inter-process lock.
//
// The value is a Json, as the store and the notices carry it: a notice may change its type (a
// number replaced by a text), and the mirror keeps it exactly as delivered. Typed reads go
// through get<T>(). A Json built from a mirror is its current value.
//
// Copies share one mirror. The listener keeps the mirror's state for the life of the process,
// also after every copy is gone.
class ObservedProperty {
 public:
  // Not yet filled: only set_state() may follow.
  ObservedProperty() = default;
  // Errors of the store's lock look-up (STATIC, unknown property, per-connector property without
  // connector id) and of its read reach the caller; nothing is registered then.
  ObservedProperty(PtyType pty_type, std::string section, std::string pty, ConnId conn_id = {});

  // The held value. dcf::RuntimeError on a mirror that was never filled.
  toolbox::Json value() const;
  // The held value as T (numbers convert into each other as C++ converts them);
  // dcf::TypeError when the value is of another kind (a text read as a number).
  template <class T>
  T get() const {
    const toolbox::Json held = value();
    try {
      return held.get<T>();
    } catch (const toolbox::Json::exception& e) {
      throw dcf::TypeError(e.what());
    }
  }
  // The truth of the held value: null, false, zero, empty text, list or map are false.
  explicit operator bool() const;
  // The text form and the diagnostic form of the held value (5, abc / 5, 'abc').
  std::string str() const;
  std::string repr() const;

  // Equality of the held value with any value a Json can hold (5 == 5.0, as the values compare).
  template <class T>
  requires(!std::is_same_v<T, ObservedProperty>) friend bool operator==(const ObservedProperty& p,
                                                                        const T& other) {
    return p.value() == toolbox::Json(other);
  }
  // Two mirrors: the left value is read first, then the right one, each under its own lock.
  friend bool operator==(const ObservedProperty& a, const ObservedProperty& b) {
    const toolbox::Json left = a.value();
    return left == b.value();
  }

  // {"pty_type", "section", "pty", "conn_id", "value"}: for handing the mirror to another process.
  toolbox::Json get_state() const;
  // Fills this mirror from get_state() of another process: it takes the same property lock,
  // holds that value for good and follows no change. Errors of the lock look-up reach the caller.
  void set_state(const toolbox::Json& state);

  PtyType pty_type() const;
  const std::string& section() const;
  const std::string& pty() const;
  ConnId conn_id() const;

  friend void to_json(toolbox::Json& j, const ObservedProperty& p) {
    j = toolbox::encode_registered(p);
  }

 private:
  struct State {
    PtyType pty_type = PtyType::CFG;
    std::string section;
    std::string pty;
    ConnId conn_id;
    toolbox::IpcMutex* lock = nullptr;  // the store's; guards value
    toolbox::Json value;
  };

  const State& state() const;
  static void register_json_form();

  std::shared_ptr<State> _state;
};

}  // namespace dcf::config
