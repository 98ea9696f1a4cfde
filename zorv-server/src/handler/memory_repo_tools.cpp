/*
 * Offers one tool that audits the home's Git setup or, when asked, changes it. The handler passes
 * the flag and the home to the git_memory module, and the report comes back in the same shape for
 * both modes.
 */
#include <map>
#include <string>

#include "git_memory/audit.hpp"
#include "handler/tool_entry.hpp"
#include "record_kit/record.hpp"

namespace zorv::handler {

struct ToolGitOptimizeMemoryParams {
  // False keeps a call without arguments to an audit; the record description repeats this default,
  // so change both together.
  bool apply = false;
};

}  // namespace zorv::handler

namespace zorv::record_kit {

ZORV_RECORD(
    handler::ToolGitOptimizeMemoryParams, "ToolGitOptimizeMemoryParams",
    defaulted(
        "apply", &R::apply, false,
        "Apply missing `.gitignore` / Git LFS rules and run safe cache pruning (default: false "
        "audit only)."));

}  // namespace zorv::record_kit

namespace zorv::handler {

namespace {

mcp::CallOutcome run_git_optimize_memory(ToolGitOptimizeMemoryParams params,
                                         ZorvMcpServer& server) {
  auto report =
      git_memory::audit_or_optimize_git_memory(server.state().context->home, params.apply);
  if (!report) return std::unexpected(map_core_error(report.error()));
  return structured_tool_result(record_kit::write_record(*report));
}

}  // namespace

void register_memory_repo_tools(ToolTable& tools) {
  // The announced schema is built from GitMemoryAuditReport, the type the handler writes, so a
  // different result type needs a change here too.
  add_route(tools,
            listing<ToolGitOptimizeMemoryParams>(
                "tool_git_optimize_memory",
                "Audits or applies Git-Optimize rules on `~/.zorv/` (strict `.gitignore` for "
                "`.db`/models/secrets + Git LFS rules + remote/LFS prune + `git gc`) while "
                "preserving 100% of Markdown memories.",
                record_kit::announced_output_schema(
                    record_kit::ValueTraits<git_memory::GitMemoryAuditReport>::type_info())),
            with_params<ToolGitOptimizeMemoryParams>(&run_git_optimize_memory));
}

}  // namespace zorv::handler
