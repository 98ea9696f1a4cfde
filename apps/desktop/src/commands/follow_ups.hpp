#pragma once

#include <filesystem>
#include <optional>

namespace zorv::desktop {
struct DesktopState;
}

// The refreshes that follow a change of the memory or the skills on disk. Each step runs in
// turn; what one fails with goes to the log and never changes the command's answer, which is
// its main step's.
namespace zorv::desktop::commands {

// After the skills changed: the built-in agent's skill catalog, the skills the MCP server
// offers and the brain view's agent satellites.
void refresh_skills(DesktopState& state);
// After the memory was replaced (a pull, a restored bundle): the skill catalog, every memory
// file chunked again (nothing indexed from before survives a changed history) and the agent
// satellites.
void refresh_memory(DesktopState& state);
// After a few memory files changed: the built-in agent's memory indexed again where it
// changed, with the project's capsule and code graph when `project` is given.
void reindex_changed_memory(DesktopState& state,
                            const std::optional<std::filesystem::path>& project = std::nullopt);
// The built-in agent's skill catalog synced into its database.
void sync_skill_catalog(DesktopState& state);
// The brain view's agent satellites: new skills, MCP servers and custom agents.
void refresh_agent_registry(DesktopState& state);

}  // namespace zorv::desktop::commands
