#include "storage/shared_db.hpp"

#include "util/time.hpp"

namespace zorv::storage {

namespace {

Result<ProjectRegistration> read_project_row(const Statement& s) {
  auto id = s.column_text(0);
  auto root = s.column_text(1);
  auto name = s.column_text(2);
  auto isolated = s.column_bool(3);
  auto registered = s.column_text(4);
  auto updated = s.column_text(5);
  for (const CoreError* err :
       {id ? nullptr : &id.error(), root ? nullptr : &root.error(), name ? nullptr : &name.error(),
        isolated ? nullptr : &isolated.error(), registered ? nullptr : &registered.error(),
        updated ? nullptr : &updated.error()}) {
    if (err) return fail(*err);
  }
  return ProjectRegistration{std::move(*id), std::move(*root),       std::move(*name),
                             *isolated,      std::move(*registered), std::move(*updated)};
}

}  // namespace

Status register_project(const SqliteStore& shared, std::string project_id, std::string root_path,
                        std::string display_name, bool isolated) {
  return run_write_job(
             shared,
             [id = std::move(project_id), root = std::move(root_path),
              name = std::move(display_name), isolated,
              now = util::now_rfc3339()](Connection& conn) -> Status {
               auto stmt = conn.prepare(
                   "INSERT INTO project_registry (project_id, root_path, display_name, isolated, "
                   "registered_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?5) "
                   "ON CONFLICT(project_id) DO UPDATE SET root_path = excluded.root_path, "
                   "display_name = excluded.display_name, isolated = excluded.isolated, "
                   "updated_at = excluded.updated_at");
               if (!stmt) return fail(stmt.error());
               for (auto bound : {stmt->bind(1, id), stmt->bind(2, root), stmt->bind(3, name),
                                  stmt->bind(4, isolated), stmt->bind(5, now)}) {
                 if (!bound) return bound;
               }
               return stmt->run();
             })
      .get();
}

Result<std::vector<ProjectRegistration>> list_registered_projects(const SqliteStore& shared) {
  return run_read_query(shared, [](Connection& conn) -> Result<std::vector<ProjectRegistration>> {
    // Compared as times, not text, so fractions of a second of different lengths sort right.
    auto stmt = conn.prepare(
        "SELECT project_id, root_path, display_name, isolated, registered_at, updated_at "
        "FROM project_registry ORDER BY julianday(updated_at) DESC, updated_at DESC");
    if (!stmt) return fail(stmt.error());
    std::vector<ProjectRegistration> rows;
    for (;;) {
      auto more = stmt->step();
      if (!more) return fail(more.error());
      if (!*more) return rows;
      auto row = read_project_row(*stmt);
      if (!row) return fail(row.error());
      rows.push_back(std::move(*row));
    }
  });
}

Status post_share_bus_message(const SqliteStore& shared, std::string id, std::string from_agent,
                              std::optional<std::string> to_agent,
                              std::optional<std::string> project_id, std::string visibility,
                              std::string payload_json, std::string created_at) {
  return run_write_job(
             shared,
             [id = std::move(id), from = std::move(from_agent), to = std::move(to_agent),
              project = std::move(project_id), visibility = std::move(visibility),
              payload = std::move(payload_json),
              created = std::move(created_at)](Connection& conn) -> Status {
               auto stmt = conn.prepare(
                   "INSERT INTO agent_share_bus (id, from_agent, to_agent, project_id, "
                   "visibility, payload_json, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
               if (!stmt) return fail(stmt.error());
               for (auto bound : {stmt->bind(1, id), stmt->bind(2, from), stmt->bind(3, to),
                                  stmt->bind(4, project), stmt->bind(5, visibility),
                                  stmt->bind(6, payload), stmt->bind(7, created)}) {
                 if (!bound) return bound;
               }
               return stmt->run();
             })
      .get();
}

nlohmann::ordered_json to_json(const ProjectRegistration& p) {
  return nlohmann::ordered_json{
      {"project_id", p.project_id},       {"root_path", p.root_path},
      {"display_name", p.display_name},   {"isolated", p.isolated},
      {"registered_at", p.registered_at}, {"updated_at", p.updated_at},
  };
}

nlohmann::ordered_json projects_to_json(const std::vector<ProjectRegistration>& projects) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& p : projects) out.push_back(to_json(p));
  return out;
}

}  // namespace zorv::storage
