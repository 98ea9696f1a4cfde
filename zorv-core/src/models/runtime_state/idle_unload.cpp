/*
 * Takes the local embedding engine and the llama servers out of memory, on demand or after idling,
 * and publishes the idle-unloaded status.
 */
#include "models/embedder/onnx_engine.hpp"
#include "models/llama_runtime/model_server.hpp"
#include "models/runtime_state/active_model_status.hpp"
#include "models/runtime_state/model_switch.hpp"

namespace zorv::models {

bool unload_idle_models(std::uint64_t idle_secs, bool force) {
  bool stopped = false;
  if (force) {
    stopped = stop_llama_servers();
  } else if (idle_secs == 0) {
    return false;
  }
  const bool dropped = drop_local_embed_cache(idle_secs, force, [] {
    (void)stop_llama_servers();
    mark_models_idle_unloaded();
  });
  if (dropped) return true;
  // Servers can have been stopped with no engine to drop; the status still has to change then.
  if (stopped) mark_models_idle_unloaded();
  return stopped;
}

}  // namespace zorv::models
