#include "commands/bodies.hpp"
#include "compress/compress_context.hpp"
#include "desktop_state.hpp"
#include "mcp_servers/mcp_combiner.hpp"
#include "record_kit/record.hpp"
#include "skills_engine/retrieval_skills.hpp"

namespace zorv::desktop::commands {

// The arguments of the commands below, in the order they are checked.
struct CompressContextCmdArgs {
  std::string text;
  std::optional<std::uint64_t> target_tokens;
  std::optional<std::string> focus_query;
};

struct PlanMcpChainCmdArgs {
  std::string goal;
};

}  // namespace zorv::desktop::commands

namespace zorv::record_kit {

ZORV_COMMAND_ARGS(desktop::commands::CompressContextCmdArgs, required("text", &R::text),
                  u64_field(optional("targetTokens", &R::target_tokens)),
                  optional("focusQuery", &R::focus_query));

ZORV_COMMAND_ARGS(desktop::commands::PlanMcpChainCmdArgs, required("goal", &R::goal));

}  // namespace zorv::record_kit

namespace zorv::desktop::commands {

// The goal goes to the planner as typed, empty included: the plan then lists the servers only.
CommandResult plan_mcp_chain_cmd(DesktopState& state, PlanMcpChainCmdArgs args) {
  const auto skills = skills_engine::make_retrieval_skills_service();
  const auto plan =
      mcp_servers::build_mcp_chain_plan(state.home, args.goal, true, {}, skills.get());
  return record_kit::write_record_ordered(plan);
}

// The compressor clamps the budget itself, so the window's number goes through unchanged.
CommandResult compress_context_cmd(DesktopState&, CompressContextCmdArgs args) {
  const std::uint64_t target =
      args.target_tokens.has_value() ? *args.target_tokens : compress::kCompressDefaultTokens;
  std::optional<std::string> focus;
  if (args.focus_query.has_value()) focus = *args.focus_query;
  return record_kit::write_record_ordered(
      compress::compress_context_text(args.text, target, focus));
}

constinit const CommandRoute route::compress_context_cmd =
    with_args<CompressContextCmdArgs, commands::compress_context_cmd>;
constinit const CommandRoute route::plan_mcp_chain_cmd =
    with_args<PlanMcpChainCmdArgs, commands::plan_mcp_chain_cmd>;

}  // namespace zorv::desktop::commands
