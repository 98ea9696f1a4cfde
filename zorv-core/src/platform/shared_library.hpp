#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace zorv::platform {

// The folder of the running executable; nothing when the system does not say.
std::optional<std::filesystem::path> executable_dir();

// Loads a shared library for the rest of the process's life (it is never unloaded: code
// outside this program may call into it); the loader's reason when it cannot.
std::expected<void*, std::string> load_shared_library(const std::filesystem::path& path);
// The address of `symbol` in a loaded library, or null.
void* shared_library_symbol(void* library, const char* symbol);

// The dynamic loader can load the named shared library (it is then unloaded again).
bool shared_library_loads(const char* name);

}  // namespace zorv::platform
