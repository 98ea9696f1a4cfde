#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "error/core_error.hpp"
#include "handler/records/retrieval_records.hpp"

namespace zorv::handler {

// The retrieval parameters as the pipeline takes them: the project root resolved to a path
// and the token cap settled.
struct RetrievalRequest {
  std::string query;
  std::string agent_id;
  std::optional<std::filesystem::path> project_root;
  std::optional<std::string> git_branch;
  records::AgentScope agent_scope;
  records::CrossProjectScope cross_project_scope;
  records::BudgetProfile budget_profile = records::BudgetProfile::auto_split;
  std::uint64_t max_tokens = 0;
  std::uint64_t limit = 0;
  std::optional<std::string> as_of_valid;
};

// Where the pipeline takes its model configuration from.
enum class ModelConfigSource : std::uint8_t {
  state_copy,  // a copy of the state's configuration in force
  stored,      // read again from storage, the light configuration when that fails
};

// The context-retrieval pipeline behind the retrieval tools.
class RetrievalService {
 public:
  virtual ~RetrievalService() = default;
  // Validates the agent id, routes the databases and runs the whole retrieval.
  virtual Result<records::CtxRetrieveResult> retrieve_context(const RetrievalRequest& request,
                                                              ModelConfigSource config) = 0;
};

}  // namespace zorv::handler
