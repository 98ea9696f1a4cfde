/*
 * Renders a git result as JSON text through its record description.
 */
#include "git_memory/sync_result.hpp"

namespace zorv::git_memory {

std::string git_sync_result_to_json(const GitSyncResult& r) {
  return record_kit::write_record_ordered(r).dump();
}

}  // namespace zorv::git_memory
