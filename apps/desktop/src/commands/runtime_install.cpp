#include "models/llama_runtime/runtime_install.hpp"
#include "commands/bodies.hpp"
#include "desktop_state.hpp"

namespace zorv::desktop::commands {

// The installed model server's path, fetched from the latest release into <home>/runtime
// when none is found.
CommandResult ensure_gguf_runtime_cmd(DesktopState& state) {
  auto path = models::ensure_llama_runtime(state.home);
  if (!path) return fail(path.error());
  return json::Value(path->string());
}

constinit const CommandRoute route::ensure_gguf_runtime_cmd =
    without_args<commands::ensure_gguf_runtime_cmd>;

}  // namespace zorv::desktop::commands
