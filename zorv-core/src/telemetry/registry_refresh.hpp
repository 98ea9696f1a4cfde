#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/custom_agent.hpp"
#include "error/core_error.hpp"
#include "telemetry/bridge.hpp"

struct sqlite3;

namespace zorv::telemetry {

// A user-defined agent; the registry reads its id, name, transport and whether it is wired.
using CustomAgentConfig = core::CustomAgentConfig;

// The two reads the refresh makes of the `vovoreroder` agent's database.
class AgentRegistryStore {
 public:
  virtual ~AgentRegistryStore() = default;
  // `skill_name` of every `agent_skill_registry` row, ascending.
  virtual Result<std::vector<std::string>> list_skill_registry_names() = 0;
  // Distinct MCP server names of `agent_mcp_registry`, ascending.
  virtual Result<std::vector<std::string>> list_mcp_server_names() = 0;
};

// What the refresh reads from the skills engine, the storage engine and the agent wiring.
// Until those are wired in, `fresh_home_registry_sources` answers as a fresh home does:
// no skill, no agent database row, no custom agent.
struct AgentRegistrySources {
  std::function<std::vector<std::string>()> gemini_config_skill_names;
  std::function<std::optional<std::filesystem::path>()> skills_repo_path;
  std::function<std::vector<std::string>(const std::filesystem::path& repo)> external_skill_names;
  std::function<Result<std::shared_ptr<AgentRegistryStore>>()> open_vovoreroder_store;
  std::function<std::vector<CustomAgentConfig>(const std::filesystem::path& home)>
      load_custom_agents;
};

AgentRegistrySources fresh_home_registry_sources();

// Distinct MCP server names of `agent_mcp_registry`, ascending, on a connection the caller
// opened itself (the store operation of the same name does the reading).
Result<std::vector<std::string>> list_mcp_server_names(sqlite3* connection);

// Adds the skill, MCP-server and custom-agent satellites the bridge lacks. Reads everything
// before it takes the bridge's lock; never fails, never changes or removes a satellite.
void refresh_agent_registry(const std::filesystem::path& home, SharedTelemetryBridge& bridge,
                            const AgentRegistrySources& sources = fresh_home_registry_sources());

}  // namespace zorv::telemetry
