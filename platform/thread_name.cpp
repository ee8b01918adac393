#include "platform/thread_name.hpp"

#include <pthread.h>

namespace dcf::platform {

namespace {

std::string_view shown_part(std::string_view name) noexcept {
  constexpr std::string_view suffix = "Thread";
  if (name.size() > THREAD_NAME_MAX && name.ends_with(suffix)) {
    name.remove_suffix(suffix.size());
  }
  return name.substr(0, THREAD_NAME_MAX);
}

}  // namespace

std::string thread_name_of(std::string_view name) {
  return std::string(shown_part(name));
}

void name_this_thread(std::string_view name) noexcept {
  const std::string_view shown = shown_part(name);
  char text[THREAD_NAME_MAX + 1] = {};
  shown.copy(text, shown.size());
  ::pthread_setname_np(::pthread_self(), text);
}

std::string this_thread_name() {
  char name[THREAD_NAME_MAX + 1] = {};
  if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0) {
    return {};
  }
  return name;
}

}  // namespace dcf::platform
