/*
 * Runs the agent registry refresh against stubbed sources and a real SQLite file, and checks which
 * satellites it adds to a shared telemetry bridge. Skills appear under "skill:" ids, MCP servers
 * under "mcp:" ids and custom agents under their own id. The refresh only fills gaps: an entry
 * already in the bridge keeps its name and state. The query for MCP server names is also tested by
 * itself.
 */
#include "telemetry/registry_refresh.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "telemetry_test_support.hpp"

namespace zorv::telemetry {
namespace {

namespace fs = std::filesystem;

// An agent store over a real SQLite file, read through the refresh's own MCP query.
class FileStore : public AgentRegistryStore {
 public:
  // Read-only mode does not create a missing database, so the test has to build the file before a
  // store is opened on it.
  explicit FileStore(const fs::path& db) {
    sqlite3_open_v2(db.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr);
  }
  ~FileStore() override { sqlite3_close(db_); }
  // "deploy" clashes with the "Deploy" of another source, while the last two names differ just in
  // the case of a non-ASCII letter.
  Result<std::vector<std::string>> list_skill_registry_names() override {
    return std::vector<std::string>{"deploy", "Émoji", "émoji"};
  }
  Result<std::vector<std::string>> list_mcp_server_names() override {
    return telemetry::list_mcp_server_names(db_);
  }

 private:
  sqlite3* db_ = nullptr;
};

CustomAgentConfig agent(std::string id, std::string name, std::string transport, bool wired) {
  CustomAgentConfig a;
  a.id = std::move(id);
  a.name = std::move(name);
  a.transport = std::move(transport);
  a.wired_ok = wired;
  return a;
}

// ASSERT_EQ needs a function returning void, and a failure leaves this helper, not the calling
// test.
void exec(sqlite3* db, const char* sql) {
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
}

TEST(TelemetryRegistry, McpServerNamesComeDistinctAndSorted) {
  test::TempDir tmp;
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((tmp.path() / "a.db").c_str(), &db), SQLITE_OK);
  exec(db, "CREATE TABLE agent_mcp_registry(server_name, tool)");
  exec(db, "INSERT INTO agent_mcp_registry VALUES ('github','a'),('fs','b'),('github','c')");
  EXPECT_EQ(*list_mcp_server_names(db), (std::vector<std::string>{"fs", "github"}));
  // The column has no declared type, so 42 is stored as an integer. One name that is not text
  // fails the whole list instead of being converted or skipped.
  exec(db, "INSERT INTO agent_mcp_registry VALUES (42,'d')");
  EXPECT_FALSE(list_mcp_server_names(db));
  exec(db, "DROP TABLE agent_mcp_registry");
  auto missing = list_mcp_server_names(db);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), CoreError::Kind::Sqlite);
  sqlite3_close(db);
}

TEST(TelemetryRegistry, RefreshAddsMissingSatellitesOnce) {
  test::TempDir tmp;
  const fs::path db_path = tmp.path() / "vovoreroder.db";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  exec(db, "CREATE TABLE agent_mcp_registry(server_name)");
  exec(db, "INSERT INTO agent_mcp_registry VALUES ('github')");
  // The writing connection is closed before the refresh opens its own on the same file.
  sqlite3_close(db);

  // Captured by reference below, so changing it later changes what the second refresh is told.
  bool wired = false;
  AgentRegistrySources sources = fresh_home_registry_sources();
  sources.gemini_config_skill_names = [] { return std::vector<std::string>{"Deploy", "lint"}; };
  sources.skills_repo_path = [] { return std::optional<fs::path>("/repo"); };
  // "LINT" repeats the "lint" listed by the source above in another case; the spelling met first
  // is the one kept.
  sources.external_skill_names = [](const fs::path&) {
    return std::vector<std::string>{"LINT", "review"};
  };
  sources.open_vovoreroder_store = [&]() -> Result<std::shared_ptr<AgentRegistryStore>> {
    return std::make_shared<FileStore>(db_path);
  };
  // The id "codex" is already taken in a new bridge, so this agent must not rename that satellite.
  sources.load_custom_agents = [&](const fs::path&) {
    return std::vector<CustomAgentConfig>{agent("my-bot", "My Bot", "stdio", wired),
                                          agent("codex", "Impostor", "https", true)};
  };

  auto shared = new_shared_telemetry_bridge();
  refresh_agent_registry(tmp.path(), *shared, sources);
  {
    // The lock lasts for this block and is released before the same bridge is handed to the second
    // refresh.
    std::lock_guard lock(shared->mutex);
    auto& sats = shared->bridge.satellites;
    // Names are compared with ASCII case folding: "deploy" is absorbed by "Deploy", but "Émoji"
    // and "émoji" remain two skills.
    for (const char* id : {"skill:Deploy", "skill:lint", "skill:review", "skill:Émoji",
                           "skill:émoji", "mcp:github"}) {
      EXPECT_TRUE(sats.contains(id)) << id;
    }
    EXPECT_FALSE(sats.contains("skill:deploy"));
    EXPECT_FALSE(sats.contains("skill:LINT"));
    const auto& bot = sats.at("my-bot").satellite;
    EXPECT_EQ(bot.state, SatelliteState::Offline);
    EXPECT_EQ(bot.lobe_id, 2);
    EXPECT_EQ(bot.hud_label, "Custom Agent (stdio)");
    EXPECT_EQ(bot.last_transport, "stdio");
    EXPECT_EQ(sats.at("codex").satellite.display_name, "Codex");
  }

  // A second refresh over changed wiring changes nothing already there.
  wired = true;
  const auto before = shared->bridge.satellites.size();
  refresh_agent_registry(tmp.path(), *shared, sources);
  EXPECT_EQ(shared->bridge.satellites.size(), before);
  // The source now reports the agent as wired, yet the satellite keeps the Offline state it was
  // added with.
  EXPECT_EQ(shared->bridge.satellites.at("my-bot").satellite.state, SatelliteState::Offline);
}

TEST(TelemetryRegistry, BrokenAgentStoreStillAddsFileSkillsAndCustomAgents) {
  // The store opener is left as supplied, and the refresh is pointed at a folder that does not
  // exist. The other sources must still get through.
  AgentRegistrySources sources = fresh_home_registry_sources();
  sources.gemini_config_skill_names = [] { return std::vector<std::string>{"deploy"}; };
  sources.load_custom_agents = [](const fs::path&) {
    return std::vector<CustomAgentConfig>{agent("bot", "Bot", "https", true)};
  };
  auto shared = new_shared_telemetry_bridge();
  refresh_agent_registry("/nonexistent", *shared, sources);
  EXPECT_TRUE(shared->bridge.satellites.contains("skill:deploy"));
  // An agent that is wired when first added starts Online; the unwired one in the test above
  // started Offline.
  EXPECT_EQ(shared->bridge.satellites.at("bot").satellite.state, SatelliteState::Online);

  // The count needs a new bridge, because entries added to the first one would be included.
  auto fresh = new_shared_telemetry_bridge();
  refresh_agent_registry("/nonexistent", *fresh);
  EXPECT_EQ(fresh->bridge.satellites.size(), 5u);
}

}  // namespace
}  // namespace zorv::telemetry
