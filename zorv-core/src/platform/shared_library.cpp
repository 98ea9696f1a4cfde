/*
 * Finds the executable's folder through /proc and wraps the dynamic loader, with one loader for
 * libraries that stay and one that merely tests a name.
 */
#include "platform/shared_library.hpp"

#include <dlfcn.h>

#include <system_error>

namespace zorv::platform {

std::optional<std::filesystem::path> executable_dir() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

std::expected<void*, std::string> load_shared_library(const std::filesystem::path& path) {
  // RTLD_NOW resolves undefined functions here, so a missing one fails the load instead of a later
  // call.
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = dlerror();
    return std::unexpected(std::string(why ? why : "dlopen failed"));
  }
  return lib;
}

void* shared_library_symbol(void* library, const char* symbol) {
  return dlsym(library, symbol);
}

bool shared_library_loads(const char* name) {
  void* handle = ::dlopen(name, RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) return false;
  ::dlclose(handle);
  return true;
}

}  // namespace zorv::platform
