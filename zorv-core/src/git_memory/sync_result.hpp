#pragma once

#include <optional>
#include <string>

namespace zorv::git_memory {

// The result of one git operation on a repository (the memory home or the skills
// repository): `action` "init", "pull" or "push".
struct GitSyncResult {
  std::string action;
  std::optional<std::string> remote_url;
  std::string branch;
  bool committed = false;
  std::string output;
};
// Keys in field order: action, remote_url (null when absent), branch, committed, output.
std::string git_sync_result_to_json(const GitSyncResult& result);

}  // namespace zorv::git_memory
