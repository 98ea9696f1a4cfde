/*
 * Cuts names before handing them to pthread_setname_np, which refuses one over the limit with
 * ERANGE instead of shortening it.
 */
#include "platform/thread_name.hpp"

#include <pthread.h>

#include <string>

namespace zorv::platform {

namespace {

std::string os_name(std::string_view name) {
  return std::string(name.substr(0, kOsThreadNameMax));
}

}  // namespace

void set_current_thread_name(std::string_view name) {
  pthread_setname_np(pthread_self(), os_name(name).c_str());
}

void set_thread_name(std::thread& thread, std::string_view name) {
  pthread_setname_np(thread.native_handle(), os_name(name).c_str());
}

}  // namespace zorv::platform
