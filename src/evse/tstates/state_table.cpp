#include "src/evse/tstates/state_table.hpp"

#include <array>
#include <cctype>
#include <string>

#include "src/evse/tstates/t0.hpp"
#include "src/evse/tstates/t1.hpp"
#include "src/evse/tstates/t10.hpp"
#include "src/evse/tstates/t11.hpp"
#include "src/evse/tstates/t12.hpp"
#include "src/evse/tstates/t13.hpp"
#include "src/evse/tstates/t14.hpp"
#include "src/evse/tstates/t15.hpp"
#include "src/evse/tstates/t16.hpp"
#include "src/evse/tstates/t17.hpp"
#include "src/evse/tstates/t18.hpp"
#include "src/evse/tstates/t2.hpp"
#include "src/evse/tstates/t25.hpp"
#include "src/evse/tstates/t26.hpp"
#include "src/evse/tstates/t3.hpp"
#include "src/evse/tstates/t34.hpp"
#include "src/evse/tstates/t4.hpp"
#include "src/evse/tstates/t5.hpp"
#include "src/evse/tstates/t6.hpp"
#include "src/evse/tstates/t7.hpp"
#include "src/evse/tstates/t8.hpp"
#include "src/evse/tstates/t9.hpp"
#include "src/evse/tstates/tidle.hpp"
#include "toolbox/repr.hpp"

namespace dcf::evse::tstates {

namespace {

template <typename S>
std::unique_ptr<TBase> make(const StateArgs& args) {
  return std::make_unique<S>(args);
}

std::unique_ptr<TBase> make_base(const StateArgs&) {
  throw dcf::NotImplementedError("Subclasses must override _do method");
}

template <typename S>
constexpr StateClass entry() {
  return {S::NAME, &make<S>};
}

// Fixed when the program is built; nothing is registered at run time.
constexpr std::array<StateClass, 24> STATE_TABLE{{
    {"TBase", &make_base}, entry<TIdle>(), entry<T0>(),  entry<T1>(),  entry<T2>(),  entry<T3>(),
    entry<T4>(),           entry<T5>(),    entry<T6>(),  entry<T7>(),  entry<T8>(),  entry<T9>(),
    entry<T10>(),          entry<T11>(),   entry<T12>(), entry<T13>(), entry<T14>(), entry<T15>(),
    entry<T16>(),          entry<T17>(),   entry<T18>(), entry<T25>(), entry<T26>(), entry<T34>(),
}};

}  // namespace

const StateClass& get_state_class(std::string_view state_name) {
  if (state_name.empty()) {
    throw StateLookupError("Invalid state ");
  }
  std::string name(state_name);
  name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
  for (const StateClass& state_class : STATE_TABLE) {
    if (state_class.name == name) {
      return state_class;
    }
  }
  throw StateLookupError("State " + name + " does not exist");
}

const StateClass& get_state_class(const toolbox::Json& state_name) {
  if (!state_name.is_string()) {
    throw StateLookupError("Invalid state " + toolbox::py_str(state_name));
  }
  return get_state_class(std::string_view(state_name.get_ref<const std::string&>()));
}

}  // namespace dcf::evse::tstates
