#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "commands/bodies.hpp"
#include "desktop_state.hpp"
#include "handler/retrieval_tools.hpp"

namespace zorv::desktop::commands {

CommandResult handoff_agent_capsule_cmd(DesktopState& state, const json::Value& args) {
  std::optional<std::filesystem::path> root;
  if (args.contains("projectRoot")) {
    // Checked before anything is retrieved: a relative path would land the capsule under the
    // program's working folder, which nobody picked.
    const auto given = args["projectRoot"].get<std::string>();
    auto picked = picked_folder(given);
    if (!picked || !*picked) {
      return std::unexpected(fmt::format("Project folder '{}' does not exist", given));
    }
    root = std::move(**picked);
  }
  if (!state.core || !state.core->app_state || !state.core->app_state->retrieval) {
    return std::unexpected(std::string("Context retrieval is not available"));
  }
  std::optional<std::string> note;
  if (args.contains("note")) note = args["note"].get<std::string>();
  auto capsule =
      handler::build_handoff_capsule(*state.core->app_state, args["fromAgent"].get<std::string>(),
                                     args["toAgent"].get<std::string>(), root, note);
  if (!capsule) return std::unexpected(capsule.error().message());
  return handler::handoff_capsule_window_json(*capsule);
}

}  // namespace zorv::desktop::commands
