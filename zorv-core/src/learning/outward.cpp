#include "learning/outward.hpp"

namespace zorv::learning {

OutwardServices default_outward_services() {
  OutwardServices s;
  s.sync_agent_chats = [](const HomeLayout&, storage::DbRouter&, std::uint64_t) {};
  s.push_memory_remote = [](const HomeLayout&,
                            std::optional<std::string>) -> Result<skills::GitSyncResult> {
    skills::GitSyncResult r;
    r.action = "push";
    r.committed = false;
    return r;
  };
  s.audit_or_optimize_git_memory = [](const HomeLayout&, bool) -> Status {
    return fail(CoreError::config("Memory repository optimisation is not built yet"));
  };
  return s;
}

}  // namespace zorv::learning
