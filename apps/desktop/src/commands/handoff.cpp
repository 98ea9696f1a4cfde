#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "app/service_context.hpp"
#include "commands/bodies.hpp"
#include "desktop_state.hpp"
#include "record_kit/record.hpp"
#include "retrieval/handoff.hpp"

namespace zorv::desktop::commands {

// The arguments of the commands below, in the order they are checked.
struct HandoffAgentCapsuleCmdArgs {
  std::optional<std::string> project_root;
  std::string from_agent;
  std::string to_agent;
  std::optional<std::string> note;
};

}  // namespace zorv::desktop::commands

namespace zorv::record_kit {

ZORV_COMMAND_ARGS(desktop::commands::HandoffAgentCapsuleCmdArgs,
                  optional("projectRoot", &R::project_root), required("fromAgent", &R::from_agent),
                  required("toAgent", &R::to_agent), optional("note", &R::note));

}  // namespace zorv::record_kit

namespace zorv::desktop::commands {

CommandResult handoff_agent_capsule_cmd(DesktopState& state, HandoffAgentCapsuleCmdArgs args) {
  std::optional<std::filesystem::path> root;
  if (args.project_root.has_value()) {
    // Checked before anything is retrieved: a relative path would land the capsule under the
    // program's working folder, which nobody picked.
    const auto given = *args.project_root;
    auto picked = picked_folder(given);
    if (!picked || !*picked) {
      return refuse(fmt::format("Project folder '{}' does not exist", given));
    }
    root = std::move(**picked);
  }
  std::optional<std::string> note;
  if (args.note.has_value()) note = *args.note;
  auto capsule = retrieval::build_handoff_capsule(app::handoff_services(context_of(state)),
                                                  args.from_agent, args.to_agent, root, note);
  if (!capsule) return fail(capsule.error());
  return record_kit::write_record_ordered(*capsule);
}

constinit const CommandRoute route::handoff_agent_capsule_cmd =
    with_args<HandoffAgentCapsuleCmdArgs, commands::handoff_agent_capsule_cmd>;

}  // namespace zorv::desktop::commands
