#include <thread>

#include "compute/runtime_budget.hpp"
#include "models/embedder/onnx_engine.hpp"

namespace zorv::compute {
// The runtime budget is published by the preferences module; in a build without it the budget
// reads as unset (automatic).
std::uint64_t embed_batch_size_setting() __attribute__((weak));
}  // namespace zorv::compute

namespace zorv::models {

std::size_t local_embed_batch_size(ComputeMode mode) {
  const std::uint64_t published =
      compute::embed_batch_size_setting ? compute::embed_batch_size_setting() : 0;
  return embed_batch_size_for(published, mode, std::thread::hardware_concurrency());
}

}  // namespace zorv::models
