#pragma once

#include <boost/asio/awaitable.hpp>
#include <concepts>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "toolbox/json.hpp"

// Which handler answers an incoming request, by action. A class lists its handlers and
// after-hooks in a route table; create_route_map binds the table to one object, giving the
// endpoint's route map.
//
//   class CoreProfile {
//    public:
//     static ocpp::RouteTable<CoreProfile> routes() {
//       ocpp::RouteTable<CoreProfile> table;
//       table.on(Action::Reset, &CoreProfile::on_reset);
//       table.after(Action::Reset, &CoreProfile::after_reset);
//       return table;
//     }
//     call_result::ResetPayload on_reset(const call::ResetPayload& request);
//     boost::asio::awaitable<void> after_reset(call::ResetPayload request);
//   };
//   endpoint.route_map = ocpp::create_route_map(core_profile);
//
// A derived class starts its table from its base class's table and adds to it; for one action
// and kind (handler or after-hook) the entry added last wins.
namespace dcf::ocpp {

using toolbox::Json;

// What the endpoint calls for a request: the payload with snake_case keys in, the field
// dictionary of the answer out.
using HandlerCall = std::function<boost::asio::awaitable<Json>(Json snake_case_payload)>;
// An after-hook, called with the same payload once the answer has been sent: what it gives to
// wait for runs as a task of its own on the loop; nothing when it has done its work at once.
using HookCall =
    std::function<std::optional<boost::asio::awaitable<void>>(Json snake_case_payload)>;

struct RouteHandler {
  HandlerCall call;
  // Neither the request nor the answer is checked against the action's schemas.
  bool skip_schema_validation = false;
};

struct RouteEntry {
  std::optional<RouteHandler> on_action;
  std::optional<HookCall> after_action;
};

// Route entries by action (the wire text, "BootNotification").
using RouteMap = std::map<std::string, RouteEntry, std::less<>>;

// An action as a route table takes it: its text, or a member of a text enumeration with a wire
// text (found next to the enumeration, as `wire_text(member)`).
template <class A>
concept ActionName = std::convertible_to<const A&, std::string_view> || requires(const A& action) {
  { wire_text(action) } -> std::convertible_to<std::string_view>;
};

// A request record as a handler receives it. Its vocabulary builds it by field name from the
// request's snake_case payload, leaving out the names the record has no field for, through
//   R request_from_payload(std::type_identity<R>, const Json& snake_case_payload);
// declared next to the record; a required field without an entry fails.
template <class R>
concept RequestRecord = requires(const Json& payload) {
  { request_from_payload(std::type_identity<R>{}, payload) } -> std::same_as<R>;
};

// An answer record: turned into the answer's field dictionary.
template <class R>
concept AnswerRecord = requires(const R& answer) {
  { answer.to_field_dict() } -> std::convertible_to<Json>;
};

struct OnOptions {
  bool skip_schema_validation = false;
};

namespace detail {

template <ActionName A>
std::string action_text(const A& action) {
  if constexpr (std::convertible_to<const A&, std::string_view>) {
    return std::string(std::string_view(action));
  } else {
    return std::string(std::string_view(wire_text(action)));
  }
}

template <class T>
struct AwaitableOf {
  static constexpr bool value = false;
};
template <class T, class Executor>
struct AwaitableOf<boost::asio::awaitable<T, Executor>> {
  static constexpr bool value = true;
  using type = T;
};

// A method of a class: its class, its argument and its result.
template <class M>
struct MethodOf;
template <class C, class R, class A>
struct MethodOf<R (C::*)(A)> {
  using Class = C;
  using Argument = A;
  using Result = R;
};
template <class C, class R, class A>
struct MethodOf<R (C::*)(A) const> : MethodOf<R (C::*)(A)> {};
template <class C, class R, class A>
struct MethodOf<R (C::*)(A) noexcept> : MethodOf<R (C::*)(A)> {};
template <class C, class R, class A>
struct MethodOf<R (C::*)(A) const noexcept> : MethodOf<R (C::*)(A)> {};

template <class M>
using RequestOf = std::remove_cvref_t<typename MethodOf<M>::Argument>;
template <class M>
using ResultOf = typename MethodOf<M>::Result;

template <class M>
concept HandlerMethod = requires {
  typename MethodOf<M>::Class;
}
&&RequestRecord<RequestOf<M>> &&
    (AnswerRecord<ResultOf<M>> ||
     (AwaitableOf<ResultOf<M>>::value && AnswerRecord<typename AwaitableOf<ResultOf<M>>::type>));

template <class M>
concept HookMethod = requires {
  typename MethodOf<M>::Class;
}
&&RequestRecord<RequestOf<M>>;

// The handler runs when the endpoint awaits it: the request is built and the method called
// there, so that every failure of either reaches the endpoint as the handler's failure.
template <class Owner, class Method>
boost::asio::awaitable<Json> run_handler(Owner& owner, Method method, Json payload) {
  using Request = RequestOf<Method>;
  Request request = request_from_payload(std::type_identity<Request>{}, payload);
  if constexpr (AwaitableOf<ResultOf<Method>>::value) {
    auto answering = (owner.*method)(std::move(request));
    auto answer = co_await std::move(answering);
    co_return answer.to_field_dict();
  } else {
    auto answer = (owner.*method)(std::move(request));
    co_return answer.to_field_dict();
  }
}

template <class Owner, class Method>
boost::asio::awaitable<void> run_hook(Owner& owner, Method method, RequestOf<Method> request) {
  auto running = (owner.*method)(std::move(request));
  co_await std::move(running);
}

// The request is built at the call; a hook that gives something to await gives its task, which
// holds the request; a hook that does not has done its work.
template <class Owner, class Method>
std::optional<boost::asio::awaitable<void>> call_hook(Owner& owner, Method method,
                                                      const Json& payload) {
  using Request = RequestOf<Method>;
  Request request = request_from_payload(std::type_identity<Request>{}, payload);
  if constexpr (AwaitableOf<ResultOf<Method>>::value) {
    return run_hook(owner, method, std::move(request));
  } else {
    (owner.*method)(std::move(request));
    return std::nullopt;
  }
}

}  // namespace detail

template <class Owner>
class RouteTable {
 public:
  RouteTable() = default;

  // A derived class's table, starting with the entries of its base class's table.
  template <class Base>
  requires(std::derived_from<Owner, Base> &&
           !std::same_as<Owner, Base>) explicit RouteTable(const RouteTable<Base>& base) {
    for (const auto& mark : base._marks) {
      _marks.push_back(Mark{
          mark.action, mark.skip_schema_validation,
          mark.bind_handler
              ? BindHandler([bind = mark.bind_handler](Owner& owner) { return bind(owner); })
              : BindHandler(),
          mark.bind_hook ? BindHook([bind = mark.bind_hook](Owner& owner) { return bind(owner); })
                         : BindHook()});
    }
  }

  // The method is the handler of the action: called with the request record of the action,
  // it answers with the answer record, at once or as an awaitable of it, or refuses the request
  // with an OCPPError.
  template <ActionName A, detail::HandlerMethod Method>
  requires std::derived_from<Owner, typename detail::MethodOf<Method>::Class> RouteTable& on(
      const A& action, Method method, OnOptions options = {}) {
    _marks.push_back(Mark{detail::action_text(action),
                          options.skip_schema_validation,
                          [method](Owner& owner) -> HandlerCall {
                            return [&owner, method](Json payload) {
                              return detail::run_handler(owner, method, std::move(payload));
                            };
                          },
                          {}});
    return *this;
  }

  // The method runs after the action's answer has been sent, with the request record; what it
  // returns to await runs as a task of its own.
  template <ActionName A, detail::HookMethod Method>
  requires std::derived_from<Owner, typename detail::MethodOf<Method>::Class> RouteTable& after(
      const A& action, Method method) {
    _marks.push_back(Mark{
        detail::action_text(action), false, {}, [method](Owner& owner) -> HookCall {
          return
              [&owner, method](Json payload) { return detail::call_hook(owner, method, payload); };
        }});
    return *this;
  }

  // The route map of one object; the object must outlive every use of the map.
  template <class T>
  requires std::derived_from<T, Owner> RouteMap bind(T& object)
  const {
    Owner& owner = object;
    RouteMap map;
    for (const auto& mark : _marks) {
      RouteEntry& entry = map[mark.action];
      if (mark.bind_handler) {
        entry.on_action = RouteHandler{mark.bind_handler(owner), mark.skip_schema_validation};
      } else {
        entry.after_action = mark.bind_hook(owner);
      }
    }
    return map;
  }

 private:
  template <class>
  friend class RouteTable;

  using BindHandler = std::function<HandlerCall(Owner&)>;
  using BindHook = std::function<HookCall(Owner&)>;

  // One entry of the table: a handler (bind_handler set) or an after-hook (bind_hook set).
  struct Mark {
    std::string action;
    bool skip_schema_validation;
    BindHandler bind_handler;
    BindHook bind_hook;
  };

  std::vector<Mark> _marks;  // in the order added
};

// The route map of an object: its class's route table (`T::routes()`, which a class without a
// table of its own inherits from its base) bound to the object.
template <class T>
RouteMap create_route_map(T& object) {
  return T::routes().bind(object);
}

}  // namespace dcf::ocpp
