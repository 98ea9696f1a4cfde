/*
 * Collects skill, MCP-server and custom-agent names through a set of callbacks and turns them into
 * satellites on the shared bridge. A refresh has two phases: the sources are read into local
 * lists, then the bridge's mutex is taken once for all the insertions. A callback that is unset or
 * a store that fails just contributes no names, so the other sources still count.
 */
#include "telemetry/registry_refresh.hpp"

#include <set>

#include <fmt/format.h>

#include "storage/agent_db.hpp"
#include "util/text.hpp"
#include "util/unicode_space.hpp"
#include "util/utf8.hpp"

namespace zorv::telemetry {

namespace fs = std::filesystem;

namespace {

// Skill names in first-seen spelling; keys fold A-Z only.
class SkillNames {
 public:
  // The set insert decides: after "Lint", a later "lint" finds its key taken and is dropped, so
  // "Lint" stays.
  void add(const std::string& name) {
    if (seen_.insert(util::ascii_lower(name)).second) names_.push_back(name);
  }
  [[nodiscard]] const std::vector<std::string>& names() const { return names_; }

 private:
  std::set<std::string> seen_;
  std::vector<std::string> names_;
};

}  // namespace

AgentRegistrySources fresh_home_registry_sources() {
  AgentRegistrySources s;
  s.gemini_config_skill_names = [] { return std::vector<std::string>{}; };
  s.skills_repo_path = [] { return std::optional<fs::path>{}; };
  s.external_skill_names = [](const fs::path&) { return std::vector<std::string>{}; };
  // A failure, not a null store; the refresh skips both alike.
  s.open_vovoreroder_store = []() -> Result<std::shared_ptr<AgentRegistryStore>> {
    return fail(CoreError::internal("agent store not available"));
  };
  s.load_custom_agents = [](const fs::path&) { return std::vector<CustomAgentConfig>{}; };
  return s;
}

Result<std::vector<std::string>> list_mcp_server_names(sqlite3* connection) {
  return storage::list_mcp_server_names(connection);
}

void refresh_agent_registry(const fs::path& home, SharedTelemetryBridge& shared,
                            const AgentRegistrySources& sources) {
  // Sources are added in a fixed order, so when two spell a skill differently the Gemini
  // configuration wins over the repository, and the repository over the database.
  SkillNames skills;
  std::vector<std::string> mcp_servers;
  if (sources.gemini_config_skill_names) {
    for (const auto& name : sources.gemini_config_skill_names()) skills.add(name);
  }
  if (sources.skills_repo_path && sources.external_skill_names) {
    if (auto repo = sources.skills_repo_path()) {
      for (const auto& name : sources.external_skill_names(*repo)) skills.add(name);
    }
  }
  if (sources.open_vovoreroder_store) {
    if (auto store = sources.open_vovoreroder_store(); store && *store) {
      // The two reads are checked separately, so a failed skill query does not lose the MCP
      // servers.
      if (auto names = (*store)->list_skill_registry_names()) {
        for (const auto& name : *names) skills.add(name);
      }
      if (auto names = (*store)->list_mcp_server_names()) {
        mcp_servers.insert(mcp_servers.end(), names->begin(), names->end());
      }
    }
  }
  // Read before the lock: the bridge's mutex is never held across file or database work.
  std::vector<CustomAgentConfig> agents;
  if (sources.load_custom_agents) agents = sources.load_custom_agents(home);

  std::lock_guard lock(shared.mutex);
  upsert_skill_satellites(shared.bridge, mcp_servers, skills.names());
  for (const auto& agent : agents) {
    // An id already present wins, also when an earlier agent of this same list added it. Its state
    // is not refreshed, so a later change of wired_ok does not show here.
    if (shared.bridge.satellites.contains(agent.id)) continue;
    SatelliteEntry entry;
    // Refers into `entry`, so it must not be used once the entry is moved into the map.
    AgentSatellite& sat = entry.satellite;
    sat.id = agent.id;
    sat.display_name = agent.name;
    sat.kind = "agent";
    sat.hud_label = fmt::format("Custom Agent ({})", agent.transport);
    sat.last_transport = agent.transport;
    sat.state = agent.wired_ok ? SatelliteState::Online : SatelliteState::Offline;
    sat.lobe_id = 2;
    shared.bridge.satellites.emplace(agent.id, std::move(entry));
  }
}

}  // namespace zorv::telemetry
