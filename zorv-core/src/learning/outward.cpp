/*
 * Binds each callback the learning loop calls to the real chat import or git memory operation,
 * adapting results where the member's type differs.
 */
#include "learning/outward.hpp"

#include "git_memory/audit.hpp"
#include "git_memory/sync.hpp"
#include "importers/chat_sync.hpp"

namespace zorv::learning {

// None of the lambdas captures anything, so the returned struct can be copied and kept after this
// function returns.
OutwardServices default_outward_services() {
  OutwardServices s;
  s.sync_agent_chats = [](const core::HomeLayout& home, storage::DbRouter& router,
                          std::uint64_t budget_ms) {
    (void)importers::sync_agent_chats(home, router, budget_ms);
  };
  s.push_memory_remote = [](const core::HomeLayout& home, std::optional<std::string> message) {
    return git_memory::push_memory_remote(home, message);
  };
  s.audit_or_optimize_git_memory = [](const core::HomeLayout& home, bool apply) -> Status {
    // The member yields only a Status, so a successful report is dropped and a failure passes on
    // its error alone.
    if (auto report = git_memory::audit_or_optimize_git_memory(home, apply); !report) {
      return fail(report.error());
    }
    return {};
  };
  return s;
}

}  // namespace zorv::learning
