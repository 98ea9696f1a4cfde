#pragma once

#include <cstdint>

#include "error/core_error.hpp"
#include "retrieval/retrieval_records.hpp"

namespace zorv::retrieval {

// Where the pipeline takes its model configuration from.
enum class ModelConfigSource : std::uint8_t {
  state_copy,  // a copy of the state's configuration in force
  stored,      // read again from storage, the light configuration when that fails
};

// The context-retrieval pipeline behind the retrieval tools and the handoff capsule.
class RetrievalService {
 public:
  virtual ~RetrievalService() = default;
  // Validates the agent id, routes the databases and runs the whole retrieval.
  virtual Result<CtxRetrieveResult> retrieve_context(const CtxRetrieveRequest& request,
                                                     ModelConfigSource config) = 0;
};

}  // namespace zorv::retrieval
