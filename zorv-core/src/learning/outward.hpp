#pragma once

// What the learning loop calls in subsystems that are plugged in from outside: the import of
// the agents' chats and the memory repository's git operations. Each is a function member so
// that the program wires the real operation in one place.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/home_layout.hpp"
#include "error/core_error.hpp"
#include "git_memory/sync_result.hpp"
#include "storage/db_router.hpp"

namespace zorv::learning {

struct OutwardServices {
  // Imports fresh transcript lines within the budget; its outcome is not the pass's concern.
  std::function<void(const core::HomeLayout&, storage::DbRouter&, std::uint64_t budget_ms)>
      sync_agent_chats;
  // Commits and pushes the memory repository with the message (a default one when none).
  std::function<Result<git_memory::GitSyncResult>(const core::HomeLayout&,
                                                  std::optional<std::string>)>
      push_memory_remote;
  // Audits the memory repository's git rules and housekeeping, applying them when asked.
  std::function<Status(const core::HomeLayout&, bool apply)> audit_or_optimize_git_memory;
};

// The program's own operations: the memory repository's push and audit, and the agents'
// chat import.
OutwardServices default_outward_services();

}  // namespace zorv::learning
