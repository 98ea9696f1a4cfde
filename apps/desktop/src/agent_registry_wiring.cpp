/*
 * Builds the callbacks through which the telemetry registry refresh reads its sources, and starts
 * that refresh for one home. It takes a ready set from the telemetry library, then replaces five
 * of its callbacks with ones that reach the skills engine, the built-in agent's database and the
 * custom-agent loader. The callbacks read when they are called, not when the set is built.
 */
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/ids.hpp"
#include "core_wiring.hpp"
#include "harnesses/custom_agents.hpp"
#include "skills_engine/external_bridge.hpp"
#include "skills_engine/repo.hpp"
#include "storage/agent_db.hpp"
#include "storage/shared_db.hpp"
#include "telemetry/registry_refresh.hpp"

// Where an agent-registry refresh reads the skills, MCP servers and custom agents it adds to
// the telemetry bridge.

namespace zorv::desktop {

namespace {

namespace fs = std::filesystem;

// The `vovoreroder` agent's database as the registry refresh reads it.
class RouterRegistryStore final : public telemetry::AgentRegistryStore {
 public:
  // Keeps its own StorePtr, because the local `db` result it is taken from ends when the opening
  // callback returns.
  explicit RouterRegistryStore(storage::StorePtr store) : store_(std::move(store)) {}

  Result<std::vector<std::string>> list_skill_registry_names() override {
    auto rows = storage::list_skill_registry(*store_);
    if (!rows) return fail(rows.error());
    std::vector<std::string> names;
    names.reserve(rows->size());
    // The rows belong to this call alone, so their names are moved out instead of copied.
    for (auto& row : *rows) names.push_back(std::move(row.skill_name));
    return names;
  }

  Result<std::vector<std::string>> list_mcp_server_names() override {
    return storage::list_mcp_server_names(*store_);
  }

 private:
  storage::StorePtr store_;
};

}  // namespace

telemetry::AgentRegistrySources agent_registry_sources(std::shared_ptr<CoreHandles> handles) {
  auto sources = telemetry::fresh_home_registry_sources();
  // Stateless, and captured by value below, because the callbacks outlive this function's locals.
  const auto names = [](const std::vector<skills_engine::ExternalSkillEntry>& entries) {
    std::vector<std::string> out;
    out.reserve(entries.size());
    for (const auto& e : entries) out.push_back(e.name);
    return out;
  };
  sources.gemini_config_skill_names = [names] {
    return names(skills_engine::discover_gemini_config_skills());
  };
  sources.skills_repo_path = [] { return skills_engine::skills_repo_path(); };
  sources.external_skill_names = [names](const fs::path& repo) {
    return names(skills_engine::discover_external_skills(repo));
  };
  // Captures `handles` by value, so the core stays alive as long as this callback does.
  sources.open_vovoreroder_store =
      [handles]() -> Result<std::shared_ptr<telemetry::AgentRegistryStore>> {
    const auto& router = handles->context->db;
    auto db = router->get_agent_store(core::kBuiltInAgentId);
    // A database that cannot be opened comes back as the callback's error, before any store object
    // exists.
    if (!db) return fail(db.error());
    return std::make_shared<RouterRegistryStore>((*db)->store);
  };
  sources.load_custom_agents = [](const fs::path& home_dir) {
    return harnesses::load_custom_agents(home_dir);
  };
  return sources;
}

void refresh_agent_registry(const core::HomeLayout& home,
                            const std::shared_ptr<CoreHandles>& handles) {
  telemetry::refresh_agent_registry(home.root(), *handles->telemetry_bridge,
                                    agent_registry_sources(handles));
}

}  // namespace zorv::desktop
