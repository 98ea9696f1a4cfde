#include "git_memory/sync_result.hpp"

#include <nlohmann/json.hpp>

namespace zorv::git_memory {

std::string git_sync_result_to_json(const GitSyncResult& r) {
  nlohmann::ordered_json j{{"action", r.action},
                           {"remote_url", r.remote_url ? nlohmann::ordered_json(*r.remote_url)
                                                       : nlohmann::ordered_json(nullptr)},
                           {"branch", r.branch},
                           {"committed", r.committed},
                           {"output", r.output}};
  return j.dump();
}

}  // namespace zorv::git_memory
