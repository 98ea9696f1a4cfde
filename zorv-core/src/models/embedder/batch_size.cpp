/*
 * Passes the batch-size setting, compute mode and hardware thread count (0 if unknown) to
 * embed_batch_size_for.
 */
#include <thread>

#include "compute/runtime_budget.hpp"
#include "models/embedder/onnx_engine.hpp"

namespace zorv::models {

std::size_t local_embed_batch_size(ComputeMode mode) {
  return embed_batch_size_for(compute::embed_batch_size_setting(), mode,
                              std::thread::hardware_concurrency());
}

}  // namespace zorv::models
