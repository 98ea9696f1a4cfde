/*
 * Stores and reads project registrations, agent messages, rule evidence and skill usage counts.
 * Work reaches the database by three routes: through a SqliteStore's write jobs and reader
 * connections, through a connection opened here for a given file, or through a connection the
 * caller already holds. Most writes resolve a clash of keys inside the SQL itself, so no separate
 * lookup comes before them.
 */
#include "storage/shared_db.hpp"

#include "storage/direct_connection.hpp"
#include "storage/sql_rows.hpp"
#include "util/time.hpp"

namespace zorv::storage {

namespace {

// Shared by upsert_rule_evidence and write_rule_evidence. Both take evidence_json before
// source_chunk_id, but here the chunk is ?4 and the evidence ?5, so both swap the two when
// binding. ?7 matters only for a new id.
constexpr std::string_view kUpsertRuleEvidence =
    "INSERT INTO rule_evidence(id, rule_key, tier, source_chunk_id, evidence_json, "
    "confidence, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
    "ON CONFLICT(id) DO UPDATE SET evidence_json = excluded.evidence_json, "
    "confidence = excluded.confidence";
// DO NOTHING covers a clash on id alone; a breach of another constraint still fails.
constexpr std::string_view kPostShareBusMessageOnce =
    "INSERT INTO agent_share_bus (id, from_agent, to_agent, project_id, visibility, "
    "payload_json, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(id) DO NOTHING";
// A bare column name in the update means the stored row, and excluded means the row that was to be
// inserted. Stored counts of 4 triggers and 2 accepted, with ?2 = 1, become 5 and 3. created_at
// shares ?3 on insert and is left alone afterwards.
constexpr std::string_view kRecordSkillUsage =
    "INSERT INTO skill_usage_stats (skill_name, trigger_count, accepted_count, last_used_at, "
    "created_at) VALUES (?1, 1, ?2, ?3, ?3) ON CONFLICT(skill_name) DO UPDATE SET "
    "trigger_count = trigger_count + 1, accepted_count = accepted_count + excluded."
    "accepted_count, last_used_at = excluded.last_used_at";

}  // namespace

// Only the first matching conflict clause runs, so the root decides before the id. With p1 at /a,
// registering p2 at /a keeps p1 and renames it, while registering p1 at /b moves its root. With p1
// at /a and p2 at /b, registering p1 at /b updates p2's row and leaves p1's alone.
Status register_project(const SqliteStore& shared, std::string project_id, std::string root_path,
                        std::string display_name, bool isolated) {
  // The strings are moved because the write job keeps its own copies of the values. ?5 fills both
  // times, so they are equal on a new row.
  return sql::write_one(
      shared,
      "INSERT INTO project_registry (project_id, root_path, display_name, isolated, "
      "registered_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?5) "
      "ON CONFLICT(root_path) DO UPDATE SET display_name = excluded.display_name, "
      "isolated = excluded.isolated, updated_at = excluded.updated_at "
      "ON CONFLICT(project_id) DO UPDATE SET root_path = excluded.root_path, "
      "display_name = excluded.display_name, isolated = excluded.isolated, "
      "updated_at = excluded.updated_at",
      std::move(project_id), std::move(root_path), std::move(display_name), isolated,
      util::now_rfc3339());
}

// As text, "10:00:00.5Z" sorts below "10:00:00Z" because '.' comes before 'Z', although it is
// later. The plain text comparison only breaks ties between equal times.
Result<std::vector<ProjectRegistration>> list_registered_projects(const SqliteStore& shared) {
  // Compared as times, not text, so fractions of a second of different lengths sort right.
  return sql::query_all<ProjectRegistration>(
      shared,
      "SELECT project_id, root_path, display_name, isolated, registered_at, updated_at "
      "FROM project_registry ORDER BY julianday(updated_at) DESC, updated_at DESC",
      [](sql::RowReader& r) {
        return ProjectRegistration{r.text(0),    r.text(1), r.text(2),
                                   r.boolean(3), r.text(4), r.text(5)};
      });
}

// The insert has no conflict clause, so a clash comes back as an error, unlike in
// post_share_bus_message_once. An absent to_agent or project_id is stored as NULL.
Status post_share_bus_message(const SqliteStore& shared, std::string id, std::string from_agent,
                              std::optional<std::string> to_agent,
                              std::optional<std::string> project_id, std::string visibility,
                              std::string payload_json, std::string created_at) {
  return sql::write_one(shared,
                        "INSERT INTO agent_share_bus (id, from_agent, to_agent, project_id, "
                        "visibility, payload_json, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                        std::move(id), std::move(from_agent), std::move(to_agent),
                        std::move(project_id), std::move(visibility), std::move(payload_json),
                        std::move(created_at));
}

Status upsert_rule_evidence(const SqliteStore& store, std::string id, std::string rule_key,
                            std::string tier, std::string evidence_json,
                            std::optional<std::string> source_chunk_id, double confidence) {
  return sql::write_one(store, kUpsertRuleEvidence, std::move(id), std::move(rule_key),
                        std::move(tier), std::move(source_chunk_id), std::move(evidence_json),
                        confidence, util::now_rfc3339());
}

Status record_skill_usage(const std::filesystem::path& shared_db, std::string_view skill_name,
                          std::int64_t accepted) {
  std::error_code ec;
  // An absent file counts as success. So does a path that cannot be examined, since exists() then
  // returns false and the error code is not read.
  if (!std::filesystem::exists(shared_db, ec)) return {};
  auto conn = open_direct_connection(shared_db);
  if (!conn) return fail(conn.error());
  // No schema step comes before this in the method, so a file without the table returns the
  // compile error to the caller.
  auto stmt = conn->prepare(kRecordSkillUsage);
  if (!stmt) return fail(stmt.error());
  return sql::run_bound(*stmt, skill_name, accepted, util::now_rfc3339());
}

Result<std::vector<SkillUsageRow>> read_skill_usage_stats(const std::filesystem::path& shared_db) {
  std::vector<SkillUsageRow> rows;
  std::error_code ec;
  if (!std::filesystem::exists(shared_db, ec)) return rows;
  auto conn = open_direct_connection(shared_db);
  if (!conn) return fail(conn.error());
  // As the digest cache does: a database another process is migrating fails the schema
  // harmlessly, and the query reports whatever really is wrong.
  (void)ensure_shared_schema(*conn);
  auto stmt = conn->prepare(
      "SELECT skill_name, trigger_count, accepted_count, last_used_at FROM skill_usage_stats");
  if (!stmt) return fail(stmt.error());
  while (true) {
    auto more = stmt->step();
    if (!more || !*more) break;
    auto name = stmt->column_text(0);
    auto triggers = stmt->column_int64(1);
    auto accepted = stmt->column_int64(2);
    auto last = stmt->column_optional_text(3);
    // Each test asks whether the read succeeded, not whether there is a value: a NULL last_used_at
    // reads as an empty optional and the row is kept.
    if (!name || !triggers || !accepted || !last) continue;
    rows.push_back({std::move(*name), *triggers, *accepted, std::move(*last)});
  }
  return rows;
}

// The statement comes from the connection's cache, so a job that posts many messages compiles the
// SQL once. It goes back to the cache when `stmt` is destroyed.
Result<bool> post_share_bus_message_once(
    Connection& conn, const std::string& id, const std::string& from_agent,
    const std::optional<std::string>& to_agent, const std::optional<std::string>& project_id,
    const std::string& visibility, const std::string& payload_json, const std::string& created_at) {
  auto stmt = conn.prepare_cached(kPostShareBusMessageOnce);
  if (!stmt) return fail(stmt.error());
  if (auto done = sql::run_bound(**stmt, id, from_agent, to_agent, project_id, visibility,
                                 payload_json, created_at);
      !done) {
    return fail(done.error());
  }
  // A skipped insert changes 0 rows and a stored one 1. The count belongs to the connection's
  // latest write, so it must be read before another statement writes.
  return conn.changes() > 0;
}

// Nothing is committed here; inside a transaction, the row stands or falls with the caller's other
// writes. For a known id the given created_at has no effect.
Status write_rule_evidence(Connection& conn, const std::string& id, const std::string& rule_key,
                           const std::string& tier, const std::string& evidence_json,
                           const std::optional<std::string>& source_chunk_id, double confidence,
                           const std::string& created_at) {
  auto stmt = conn.prepare_cached(kUpsertRuleEvidence);
  if (!stmt) return fail(stmt.error());
  return sql::run_bound(**stmt, id, rule_key, tier, source_chunk_id, evidence_json, confidence,
                        created_at);
}

// The fields come from the ZORV_RECORD list in the header, so a new member has to be added there
// as well to appear in the JSON.
nlohmann::ordered_json to_json(const ProjectRegistration& p) {
  return record_kit::write_record_ordered(p);
}

nlohmann::ordered_json projects_to_json(const std::vector<ProjectRegistration>& projects) {
  return record_kit::write_record_ordered(projects);
}

}  // namespace zorv::storage
