#include "commands/bodies.hpp"
#include "desktop_state.hpp"
#include "federation/compress/compress_context.hpp"
#include "federation/mcp_combiner.hpp"
#include "record_kit/record.hpp"
#include "skills_engine/retrieval_skills.hpp"

namespace zorv::desktop::commands {

// The goal goes to the planner as typed, empty included: the plan then lists the servers only.
CommandResult plan_mcp_chain_cmd(DesktopState& state, const json::Value& args) {
  const auto skills = skills_engine::make_retrieval_skills_service();
  const auto plan = federation::build_mcp_chain_plan(state.home, args["goal"].get<std::string>(),
                                                     true, {}, skills.get());
  return record_kit::write_record_ordered(plan);
}

// The compressor clamps the budget itself, so the window's number goes through unchanged.
CommandResult compress_context_cmd(DesktopState&, const json::Value& args) {
  const std::uint64_t target = args.contains("targetTokens")
                                   ? args["targetTokens"].get<std::uint64_t>()
                                   : federation::kCompressDefaultTokens;
  std::optional<std::string> focus;
  if (args.contains("focusQuery")) focus = args["focusQuery"].get<std::string>();
  return record_kit::write_record_ordered(
      federation::compress_context_text(args["text"].get<std::string>(), target, focus));
}

}  // namespace zorv::desktop::commands
