#pragma once

#include <atomic>
#include <functional>
#include <typeinfo>
#include <utility>

#include "toolbox/json.hpp"

// The process-wide JSON type registry: a type of the application registers a handler that turns
// an instance into a value JSON can carry, and from then on an instance put into a Json becomes
// that value.
//
// A registered type hooks itself into the Json value model once, with a to_json beside it that
// asks the registry:
//
//   friend void to_json(Json& j, const ObservedProperty& p) { j = encode_registered(p); }
//   ...
//   register_type<ObservedProperty>([](const ObservedProperty& p) { return p.value(); });
//
// Argument-dependent lookup also finds that to_json for types derived from ObservedProperty, so
// they use its handler. The first registration of a type wins; registering is thread-safe and
// allowed at any time. A forked child keeps its parent's handlers.
namespace dcf::toolbox {

template <class T>
using TypeHandler = std::function<Json(const T&)>;

namespace detail {

// The handler of T, set once and never freed (handlers live as long as the process).
template <class T>
std::atomic<const TypeHandler<T>*>& registered_handler() {
  static std::atomic<const TypeHandler<T>*> handler{nullptr};
  return handler;
}

// dcf::TypeError "Object of type <name> is not JSON serializable".
[[noreturn]] void throw_not_serializable(const std::type_info& type);

}  // namespace detail

template <class T>
void register_type(TypeHandler<T> handler) {
  const auto* fresh = new TypeHandler<T>(std::move(handler));
  const TypeHandler<T>* none = nullptr;
  if (!detail::registered_handler<T>().compare_exchange_strong(none, fresh,
                                                               std::memory_order_acq_rel)) {
    delete fresh;  // an earlier registration stays in force
  }
}

// The handler's value for obj; dcf::TypeError when T has no handler. A handler's own errors
// reach the caller.
template <class T>
Json encode_registered(const T& obj) {
  const TypeHandler<T>* handler = detail::registered_handler<T>().load(std::memory_order_acquire);
  if (handler == nullptr) {
    detail::throw_not_serializable(typeid(T));
  }
  return (*handler)(obj);
}

}  // namespace dcf::toolbox
