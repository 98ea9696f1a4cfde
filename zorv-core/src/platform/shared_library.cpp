#include "platform/shared_library.hpp"

#include <dlfcn.h>

namespace zorv::platform {

bool shared_library_loads(const char* name) {
  void* handle = ::dlopen(name, RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) return false;
  ::dlclose(handle);
  return true;
}

}  // namespace zorv::platform
