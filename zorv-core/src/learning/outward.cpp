#include "learning/outward.hpp"

#include "git_memory/audit.hpp"
#include "git_memory/sync.hpp"

namespace zorv::learning {

OutwardServices default_outward_services() {
  OutwardServices s;
  s.sync_agent_chats = [](const HomeLayout&, storage::DbRouter&, std::uint64_t) {};
  s.push_memory_remote = [](const HomeLayout& home, std::optional<std::string> message) {
    return git_memory::push_memory_remote(home, message);
  };
  s.audit_or_optimize_git_memory = [](const HomeLayout& home, bool apply) -> Status {
    if (auto report = git_memory::audit_or_optimize_git_memory(home, apply); !report) {
      return fail(report.error());
    }
    return {};
  };
  return s;
}

}  // namespace zorv::learning
