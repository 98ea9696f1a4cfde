#include "storage/agent_db.hpp"

#include <cmath>

#include "storage/sql_rows.hpp"

namespace zorv::storage {

namespace {

constexpr std::string_view kUpsertSkill =
    "INSERT INTO agent_skill_registry (agent_id, skill_name, path, version_hash, verified, "
    "eval_score, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
    "ON CONFLICT(agent_id, skill_name) DO UPDATE SET path = excluded.path, "
    "version_hash = excluded.version_hash, verified = excluded.verified, "
    "eval_score = excluded.eval_score, updated_at = excluded.updated_at";

AgentMcpRegistryEntry read_mcp_row(sql::RowReader& r) {
  return AgentMcpRegistryEntry{r.text(0), r.text(1),    r.text(2), r.text(3),
                               r.text(4), r.boolean(5), r.text(6)};
}

AgentSkillRegistryEntry read_skill_row(sql::RowReader& r) {
  return AgentSkillRegistryEntry{r.text(0),    r.text(1),          r.text(2), r.text(3),
                                 r.boolean(4), r.optional_real(5), r.text(6)};
}

}  // namespace

Result<std::vector<AgentMcpRegistryEntry>> list_mcp_registry(const SqliteStore& store) {
  return sql::query_all<AgentMcpRegistryEntry>(
      store,
      "SELECT agent_id, server_name, transport, manifest_sha256, tools_json, pinned, updated_at "
      "FROM agent_mcp_registry ORDER BY server_name ASC",
      read_mcp_row);
}

Result<std::vector<AgentSkillRegistryEntry>> list_skill_registry(const SqliteStore& store) {
  return sql::query_all<AgentSkillRegistryEntry>(
      store,
      "SELECT agent_id, skill_name, path, version_hash, verified, eval_score, updated_at "
      "FROM agent_skill_registry ORDER BY skill_name ASC",
      read_skill_row);
}

Status upsert_mcp_registry(const SqliteStore& store, AgentMcpRegistryEntry e) {
  return sql::write_one(store,
                        "INSERT INTO agent_mcp_registry (agent_id, server_name, transport, "
                        "manifest_sha256, tools_json, pinned, updated_at) "
                        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
                        "ON CONFLICT(agent_id, server_name) DO UPDATE SET "
                        "transport = excluded.transport, "
                        "manifest_sha256 = excluded.manifest_sha256, "
                        "tools_json = excluded.tools_json, pinned = excluded.pinned, "
                        "updated_at = excluded.updated_at",
                        std::move(e.agent_id), std::move(e.server_name), std::move(e.transport),
                        std::move(e.manifest_sha256), std::move(e.tools_json), e.pinned,
                        std::move(e.updated_at));
}

Status upsert_skill_registry(const SqliteStore& store, AgentSkillRegistryEntry e) {
  return sql::write_one(store, kUpsertSkill, std::move(e.agent_id), std::move(e.skill_name),
                        std::move(e.path), std::move(e.version_hash), e.verified, e.eval_score,
                        std::move(e.updated_at));
}

Status write_skill_registry(Connection& conn, const AgentSkillRegistryEntry& e) {
  auto stmt = conn.prepare_cached(kUpsertSkill);
  if (!stmt) return fail(stmt.error());
  return sql::run_bound(**stmt, e.agent_id, e.skill_name, e.path, e.version_hash, e.verified,
                        e.eval_score, e.updated_at);
}

nlohmann::ordered_json to_json(const AgentMcpRegistryEntry& e) {
  return nlohmann::ordered_json{
      {"agent_id", e.agent_id},     {"server_name", e.server_name},
      {"transport", e.transport},   {"manifest_sha256", e.manifest_sha256},
      {"tools_json", e.tools_json}, {"pinned", e.pinned},
      {"updated_at", e.updated_at},
  };
}

nlohmann::ordered_json to_json(const AgentSkillRegistryEntry& e) {
  nlohmann::ordered_json score = nullptr;
  if (e.eval_score && std::isfinite(*e.eval_score)) score = *e.eval_score;
  return nlohmann::ordered_json{
      {"agent_id", e.agent_id},         {"skill_name", e.skill_name}, {"path", e.path},
      {"version_hash", e.version_hash}, {"verified", e.verified},     {"eval_score", score},
      {"updated_at", e.updated_at},
  };
}

nlohmann::ordered_json skills_to_json(const std::vector<AgentSkillRegistryEntry>& entries) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& e : entries) out.push_back(to_json(e));
  return out;
}

}  // namespace zorv::storage
