/*
 * Keeps the MCP server and skill registries of agents in SQLite and writes the result of a skill
 * sync pass. List calls run on one of the store's readers, and small row functions turn columns
 * into entries by position. Upserts go to the store's writer; the standalone skill upsert and the
 * sync job share one SQL text, so a repeated key is handled alike in both. The first error ends an
 * operation and travels back in its Result or Status.
 */
#include "storage/agent_db.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include <cmath>

#include "storage/raw_connection.hpp"
#include "storage/sql_rows.hpp"
#include "util/time.hpp"

namespace zorv::storage {

namespace {

// Two callers bind ?1 to ?7 in this column order, so a change here must be made in both. A
// repeated (agent_id, skill_name) takes all five other columns from the new row: a NULL eval_score
// erases an earlier score instead of keeping it.
constexpr std::string_view kUpsertSkill =
    "INSERT INTO agent_skill_registry (agent_id, skill_name, path, version_hash, verified, "
    "eval_score, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
    "ON CONFLICT(agent_id, skill_name) DO UPDATE SET path = excluded.path, "
    "version_hash = excluded.version_hash, verified = excluded.verified, "
    "eval_score = excluded.eval_score, updated_at = excluded.updated_at";

// read_mcp_row picks these columns by index, so their order is part of its contract. Rows of
// different agents with the same server_name come in no fixed order among themselves.
constexpr std::string_view kListMcpRegistry =
    "SELECT agent_id, server_name, transport, manifest_sha256, tools_json, pinned, updated_at "
    "FROM agent_mcp_registry ORDER BY server_name ASC";

constexpr std::string_view kListSkillRegistry =
    "SELECT agent_id, skill_name, path, version_hash, verified, eval_score, updated_at "
    "FROM agent_skill_registry ORDER BY skill_name ASC";

// Fills the members in declaration order; a field added in the middle of the struct shifts each
// index after it, here and in the SELECT.
AgentMcpRegistryEntry read_mcp_row(sql::RowReader& r) {
  return AgentMcpRegistryEntry{r.text(0), r.text(1),    r.text(2), r.text(3),
                               r.text(4), r.boolean(5), r.text(6)};
}

// eval_score is read as an optional, so a skill that was never scored stays distinct from one that
// scored 0.
AgentSkillRegistryEntry read_skill_row(sql::RowReader& r) {
  return AgentSkillRegistryEntry{r.text(0),    r.text(1),          r.text(2), r.text(3),
                                 r.boolean(4), r.optional_real(5), r.text(6)};
}

// Call this before any further SQLite call on the connection, because sqlite3_errmsg describes the
// most recent one. Without a connection only the generic text for the code is available.
CoreError sqlite_error(sqlite3* db, int rc) {
  return CoreError::sqlite(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc), rc);
}

}  // namespace

// Works on a bare handle, so the statement has no owner object: each exit after a successful
// prepare has to finalize it. A failed prepare leaves stmt null and needs no cleanup.
Result<std::vector<std::string>> list_mcp_server_names(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(
      db, "SELECT DISTINCT server_name FROM agent_mcp_registry ORDER BY server_name ASC", -1, &stmt,
      nullptr);
  if (rc != SQLITE_OK) return fail(sqlite_error(db, rc));
  std::vector<std::string> names;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    // The type is read before the text, since sqlite3_column_text may convert the value and the
    // type is undefined after that. A name stored as the integer 7 has type 1 and fails with
    // "Invalid column type 1 at index: 0, name: server_name".
    const int type = sqlite3_column_type(stmt, 0);
    if (type != SQLITE_TEXT) {
      sqlite3_finalize(stmt);
      return fail(CoreError::sqlite(
          fmt::format("Invalid column type {} at index: 0, name: server_name", type),
          SQLITE_MISMATCH));
    }
    // The text is fetched before its byte count so that the count belongs to the UTF-8 form. The
    // pointer lasts only until the next step, hence the copy into names.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    names.emplace_back(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
  }
  // The loop ends on any code but SQLITE_ROW, and only SQLITE_DONE means the list is complete. Any
  // other code drops the names gathered so far.
  if (rc != SQLITE_DONE) {
    auto err = sqlite_error(db, rc);
    sqlite3_finalize(stmt);
    return fail(std::move(err));
  }
  sqlite3_finalize(stmt);
  return names;
}

// Hands the reader's raw handle to the overload above, so both entry points apply the same type
// check.
Result<std::vector<std::string>> list_mcp_server_names(const SqliteStore& store) {
  return run_read_query(
      store, [](Connection& conn) { return list_mcp_server_names(RawConnection::handle(conn)); });
}

Result<std::vector<AgentMcpRegistryEntry>> list_mcp_registry(const SqliteStore& store) {
  return sql::query_all<AgentMcpRegistryEntry>(store, kListMcpRegistry, read_mcp_row);
}

Result<std::vector<AgentSkillRegistryEntry>> list_skill_registry(const SqliteStore& store) {
  return sql::query_all<AgentSkillRegistryEntry>(store, kListSkillRegistry, read_skill_row);
}

// Without the shared transaction each SELECT would see its own snapshot, and a commit between them
// could pair old skills with new servers.
Result<RegistryRows> list_registries(const SqliteStore& store) {
  return run_read_query(store, [](Connection& conn) -> Result<RegistryRows> {
    // Both tables under one read lock.
    return run_in_read_transaction(conn, [&]() -> Result<RegistryRows> {
      RegistryRows out;
      auto skill_stmt = conn.prepare_cached(kListSkillRegistry);
      if (!skill_stmt) return fail(skill_stmt.error());
      auto skills = sql::collect<AgentSkillRegistryEntry>(**skill_stmt, read_skill_row);
      if (!skills) return fail(skills.error());
      out.skills = std::move(*skills);
      auto mcp_stmt = conn.prepare_cached(kListMcpRegistry);
      if (!mcp_stmt) return fail(mcp_stmt.error());
      auto mcps = sql::collect<AgentMcpRegistryEntry>(**mcp_stmt, read_mcp_row);
      if (!mcps) return fail(mcps.error());
      out.mcps = std::move(*mcps);
      return out;
    });
  });
}

// The entry is taken by value so that its strings can be moved on to the write. updated_at is
// stored as the caller gave it; no clock is read here.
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

// Neither begins nor commits anything, so the row stands or falls with the caller's transaction.
// The cached statement spares a new prepare for each row of a sync.
Status write_skill_registry(Connection& conn, const AgentSkillRegistryEntry& e) {
  auto stmt = conn.prepare_cached(kUpsertSkill);
  if (!stmt) return fail(stmt.error());
  return sql::run_bound(**stmt, e.agent_id, e.skill_name, e.path, e.version_hash, e.verified,
                        e.eval_score, e.updated_at);
}

nlohmann::ordered_json to_json(const AgentMcpRegistryEntry& e) {
  return record_kit::write_record_ordered(e);
}

nlohmann::ordered_json to_json(const AgentSkillRegistryEntry& e) {
  return record_kit::write_record_ordered(e);
}

nlohmann::ordered_json skills_to_json(const std::vector<AgentSkillRegistryEntry>& entries) {
  return record_kit::write_record_ordered(entries);
}

}  // namespace zorv::storage

namespace zorv::storage {

// The job owns its data, because the caller may return before the writer runs it. The time is
// taken here, when the job is made, so all document chunks of one pass carry the same stamp
// however long the job waits in the queue.
Reply<std::uint64_t> send_skill_sync(const SqliteStore& store, SkillSyncWrite write) {
  return run_write_job(store,
                       [write = std::move(write),
                        now = util::now_rfc3339()](Connection& conn) -> Result<std::uint64_t> {
                         for (const auto& row : write.rows) {
                           if (auto done = write_skill_registry(conn, row); !done)
                             return fail(done.error());
                         }
                         auto chunks = write_document_chunks(conn, write.documents, now);
                         if (!chunks) return chunks;
                         // Nodes precede edges, so endpoints that arrive in the same pass are
                         // already stored when their edges are written.
                         for (const auto& node : write.nodes) {
                           if (auto done = write_graph_node(conn, node); !done)
                             return fail(done.error());
                         }
                         for (const auto& edge : write.edges) {
                           if (auto done = write_graph_edge(conn, edge); !done)
                             return fail(done.error());
                         }
                         // Only chunks are counted: a pass with 2 registry rows, 5 chunks and 3
                         // nodes returns 5.
                         return chunks;
                       });
}

// Blocks until the writer has answered, then returns its chunk count or error.
Result<std::uint64_t> write_skill_sync(const SqliteStore& store, SkillSyncWrite write) {
  return send_skill_sync(store, std::move(write)).get();
}

}  // namespace zorv::storage
