#include "storage/agent_db.hpp"

#include <cmath>

namespace zorv::storage {

namespace {

Result<AgentMcpRegistryEntry> read_mcp_row(const Statement& s) {
  AgentMcpRegistryEntry e;
  auto agent = s.column_text(0);
  auto server = s.column_text(1);
  auto transport = s.column_text(2);
  auto sha = s.column_text(3);
  auto tools = s.column_text(4);
  auto pinned = s.column_bool(5);
  auto updated = s.column_text(6);
  for (const CoreError* err :
       {agent ? nullptr : &agent.error(), server ? nullptr : &server.error(),
        transport ? nullptr : &transport.error(), sha ? nullptr : &sha.error(),
        tools ? nullptr : &tools.error(), pinned ? nullptr : &pinned.error(),
        updated ? nullptr : &updated.error()}) {
    if (err) return fail(*err);
  }
  return AgentMcpRegistryEntry{std::move(*agent),  std::move(*server), std::move(*transport),
                               std::move(*sha),    std::move(*tools),  *pinned,
                               std::move(*updated)};
}

Result<AgentSkillRegistryEntry> read_skill_row(const Statement& s) {
  auto agent = s.column_text(0);
  auto name = s.column_text(1);
  auto path = s.column_text(2);
  auto hash = s.column_text(3);
  auto verified = s.column_bool(4);
  auto score = s.column_optional_double(5);
  auto updated = s.column_text(6);
  for (const CoreError* err :
       {agent ? nullptr : &agent.error(), name ? nullptr : &name.error(),
        path ? nullptr : &path.error(), hash ? nullptr : &hash.error(),
        verified ? nullptr : &verified.error(), score ? nullptr : &score.error(),
        updated ? nullptr : &updated.error()}) {
    if (err) return fail(*err);
  }
  return AgentSkillRegistryEntry{std::move(*agent),  std::move(*name), std::move(*path),
                                 std::move(*hash),   *verified,        *score,
                                 std::move(*updated)};
}

template <class Row, class Reader>
Result<std::vector<Row>> list_rows(const SqliteStore& store, std::string sql, Reader read) {
  return run_read_query(store, [&](Connection& conn) -> Result<std::vector<Row>> {
    auto stmt = conn.prepare(sql);
    if (!stmt) return fail(stmt.error());
    std::vector<Row> rows;
    for (;;) {
      auto more = stmt->step();
      if (!more) return fail(more.error());
      if (!*more) return rows;
      auto row = read(*stmt);
      if (!row) return fail(row.error());
      rows.push_back(std::move(*row));
    }
  });
}

}  // namespace

Result<std::vector<AgentMcpRegistryEntry>> list_mcp_registry(const SqliteStore& store) {
  return list_rows<AgentMcpRegistryEntry>(
      store,
      "SELECT agent_id, server_name, transport, manifest_sha256, tools_json, pinned, updated_at "
      "FROM agent_mcp_registry ORDER BY server_name ASC",
      read_mcp_row);
}

Result<std::vector<AgentSkillRegistryEntry>> list_skill_registry(const SqliteStore& store) {
  return list_rows<AgentSkillRegistryEntry>(
      store,
      "SELECT agent_id, skill_name, path, version_hash, verified, eval_score, updated_at "
      "FROM agent_skill_registry ORDER BY skill_name ASC",
      read_skill_row);
}

Status upsert_mcp_registry(const SqliteStore& store, AgentMcpRegistryEntry entry) {
  return run_write_job(
             store,
             [e = std::move(entry)](Connection& conn) -> Status {
               auto stmt = conn.prepare(
                   "INSERT INTO agent_mcp_registry (agent_id, server_name, transport, "
                   "manifest_sha256, tools_json, pinned, updated_at) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
                   "ON CONFLICT(agent_id, server_name) DO UPDATE SET "
                   "transport = excluded.transport, "
                   "manifest_sha256 = excluded.manifest_sha256, "
                   "tools_json = excluded.tools_json, pinned = excluded.pinned, "
                   "updated_at = excluded.updated_at");
               if (!stmt) return fail(stmt.error());
               for (auto bound : {stmt->bind(1, e.agent_id), stmt->bind(2, e.server_name),
                                  stmt->bind(3, e.transport), stmt->bind(4, e.manifest_sha256),
                                  stmt->bind(5, e.tools_json), stmt->bind(6, e.pinned),
                                  stmt->bind(7, e.updated_at)}) {
                 if (!bound) return bound;
               }
               return stmt->run();
             })
      .get();
}

Status upsert_skill_registry(const SqliteStore& store, AgentSkillRegistryEntry entry) {
  return run_write_job(store,
                       [e = std::move(entry)](Connection& conn) -> Status {
                         auto stmt = conn.prepare(
                             "INSERT INTO agent_skill_registry (agent_id, skill_name, path, "
                             "version_hash, verified, eval_score, updated_at) "
                             "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
                             "ON CONFLICT(agent_id, skill_name) DO UPDATE SET "
                             "path = excluded.path, version_hash = excluded.version_hash, "
                             "verified = excluded.verified, eval_score = excluded.eval_score, "
                             "updated_at = excluded.updated_at");
                         if (!stmt) return fail(stmt.error());
                         for (auto bound : {stmt->bind(1, e.agent_id), stmt->bind(2, e.skill_name),
                                            stmt->bind(3, e.path), stmt->bind(4, e.version_hash),
                                            stmt->bind(5, e.verified), stmt->bind(6, e.eval_score),
                                            stmt->bind(7, e.updated_at)}) {
                           if (!bound) return bound;
                         }
                         return stmt->run();
                       })
      .get();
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
