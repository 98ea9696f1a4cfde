#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "record_kit/record.hpp"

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

namespace zorv::record_kit {

ZORV_RECORD(git_memory::GitSyncResult, "GitSyncResult", required("action", &R::action),
            nullable("remote_url", &R::remote_url), required("branch", &R::branch),
            required("committed", &R::committed), required("output", &R::output));

}  // namespace zorv::record_kit
