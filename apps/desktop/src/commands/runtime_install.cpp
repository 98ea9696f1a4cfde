#include "models/llama_runtime/runtime_install.hpp"
#include "commands/bodies.hpp"
#include "desktop_state.hpp"

namespace zorv::desktop::commands {

// The installed model server's path, fetched from the latest release into <home>/runtime
// when none is found.
CommandResult ensure_gguf_runtime_cmd(DesktopState& state, const json::Value&) {
  auto path = models::ensure_llama_runtime(state.home);
  if (!path) return std::unexpected(path.error().message());
  return json::Value(path->string());
}

}  // namespace zorv::desktop::commands
