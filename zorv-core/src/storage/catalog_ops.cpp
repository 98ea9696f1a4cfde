/*
 * Reads and changes the project catalog, its full-text table and the project registry on a
 * connection the caller supplies. No function here opens a transaction, so a caller that needs
 * several statements to succeed or fail together must hold one. Registration writes the registry
 * row, the catalog row and then the search row, all for one project. Privacy has two sources: the
 * registry's isolated flag, which registration leaves alone on known rows, and the catalog's
 * privacy_tier. Most functions return the error they meet, but the full-text search and the
 * overview counts answer with what they have.
 */
#include "storage/catalog_ops.hpp"

#include <sqlite3.h>

#include "storage/raw_connection.hpp"

namespace zorv::storage {

namespace {

// Text, or `fallback` when the column holds anything but text.
std::string text_or(const Statement& stmt, int index, std::string_view fallback) {
  auto v = stmt.column_text(index);
  return v ? std::move(*v) : std::string(fallback);
}

// What a read-only connection last found of the catalog's full-text rows, at which version.
struct CatalogFtsState {
  // The data version at which `empty` was read; the flag holds only while the connection still
  // reports this number.
  std::int64_t version = 0;
  bool empty = false;
};
// SQLite finds client data by comparing this text, so no other use on the same connection may take
// the same name.
constexpr const char* kCatalogFtsStateKey = "zorv.catalog_fts_state";

// For queries that give one row with one integer. The reset before the step makes a cached
// statement start from its first row, and the one at the end keeps it from holding a read open.
Result<std::int64_t> single_int(Connection& conn, std::string_view sql) {
  auto stmt = conn.prepare_cached(sql);
  if (!stmt) return std::unexpected(stmt.error());
  (void)(*stmt)->reset();
  auto row = (*stmt)->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(conn.last_error());
  // Copied out before the reset, which ends the current row.
  auto v = (*stmt)->column_int64(0);
  (void)(*stmt)->reset();
  return v;
}

}  // namespace

// Tells whether the full-text table has no rows, and on a read-only connection remembers the
// answer until another connection commits.
Result<bool> catalog_fts_empty(Connection& conn) {
  // NOT EXISTS stops at the first row found, so the cost doesn't grow with the table; it gives 1
  // for an empty table and 0 otherwise.
  constexpr std::string_view kNoRow = "SELECT NOT EXISTS (SELECT 1 FROM project_catalog_fts)";
  sqlite3* db = RawConnection::handle(conn);
  // A connection that never writes sees every other connection's commit as a new data
  // version; one that writes does not see its own, so it keeps nothing.
  if (sqlite3_db_readonly(db, "main") != 1) {
    // Also taken when SQLite answers -1 for an unknown database name: only a definite read-only
    // answer allows the remembered state.
    auto none = single_int(conn, kNoRow);
    if (!none) return std::unexpected(none.error());
    return *none != 0;
  }
  // Read before the table on purpose. If a commit lands between the two reads, the answer is filed
  // under the older version and the next call reads again; in the other order an old answer could
  // be kept under the new version.
  auto version = single_int(conn, "PRAGMA data_version");
  if (!version) return std::unexpected(version.error());
  auto* state = static_cast<CatalogFtsState*>(sqlite3_get_clientdata(db, kCatalogFtsStateKey));
  if (state != nullptr && state->version == *version) return state->empty;
  auto none = single_int(conn, kNoRow);
  if (!none) return std::unexpected(none.error());
  if (state == nullptr) {
    // The state belongs to the connection from here on, and SQLite runs the deleter when the
    // connection closes. After a failed hand-over the pointer is dead, so that path returns the
    // fresh answer without touching it.
    state = new CatalogFtsState;
    if (sqlite3_set_clientdata(db, kCatalogFtsStateKey, state, [](void* p) {
          delete static_cast<CatalogFtsState*>(p);
        }) != SQLITE_OK) {
      // SQLite has already handed the state to the destructor.
      return *none != 0;
    }
  }
  // Both fields change together and only after the query succeeded. A failed query leaves the old
  // pair, whose version no longer matches, so the next call tries again.
  state->version = *version;
  state->empty = *none != 0;
  return state->empty;
}

// An unknown project is a success with an empty optional; an error means that the read itself
// failed.
Result<std::optional<CatalogStoredState>> lookup_catalog_state(Connection& conn,
                                                               std::string_view project_id) {
  auto stmt = conn.prepare(
      "SELECT head_sha, memorize_enabled, privacy_tier FROM project_git_catalog WHERE project_id "
      "= ?1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind(1, project_id); !b) return std::unexpected(b.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<CatalogStoredState>{};
  CatalogStoredState state;
  auto head = stmt->column_optional_text(0);
  if (!head) return std::unexpected(head.error());
  auto memorize = stmt->column_int64(1);
  if (!memorize) return std::unexpected(memorize.error());
  state.head_sha = std::move(*head);
  state.memorize_enabled = *memorize;
  // The tier is compared exactly, and a value that isn't text counts as "personal", which leaves
  // the flag false.
  state.work_locked = text_or(*stmt, 2, "personal") == "work_locked";
  return std::optional<CatalogStoredState>(std::move(state));
}

// UNION removes duplicates, so a root that is both isolated in the registry and work-locked in the
// catalog appears once. The order of the roots isn't fixed.
Result<std::vector<std::string>> list_isolated_roots(Connection& conn) {
  auto cached = conn.prepare_cached(
      "SELECT root_path FROM project_registry WHERE isolated <> 0 UNION SELECT root_path FROM "
      "project_git_catalog WHERE lower(privacy_tier) = 'work_locked'");
  if (!cached) return std::unexpected(cached.error());
  Statement* stmt = &**cached;
  std::vector<std::string> roots;
  while (true) {
    auto row = stmt->step();
    // A failed step returns the error and not the roots read so far, so a cut-off list isn't taken
    // for the whole.
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    if (auto root = stmt->column_text(0)) roots.push_back(std::move(*root));
  }
  return roots;
}

// Only the summary is emptied; the row stays, so the project can still be found by its name, path
// or stack. An id without a row is no error.
Status clear_catalog_summary(Connection& conn, std::string_view project_id) {
  auto stmt = conn.prepare("UPDATE project_catalog_fts SET summary = '' WHERE project_id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind(1, project_id); !b) return b;
  return stmt->run();
}

// Matches by id or by path, because the registry can hold the same root under another id; one
// isolated row is enough. The result of step is the answer itself: true when a row was found.
Result<bool> registry_isolated(Connection& conn, std::string_view project_id,
                               std::string_view root_path) {
  auto stmt = conn.prepare(
      "SELECT 1 FROM project_registry WHERE (project_id = ?1 OR root_path = ?2) AND isolated <> 0 "
      "LIMIT 1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind(1, project_id); !b) return std::unexpected(b.error());
  if (auto b = stmt->bind(2, root_path); !b) return std::unexpected(b.error());
  return stmt->step();
}

// Runs four statements in turn and stops at the first error. Earlier ones are not undone here, so
// the caller's transaction has to keep the three tables in step.
Status write_catalog_registration(Connection& conn, const CatalogRegistration& reg) {
  {
    // A known path keeps its stored id, and a known id moves to the new path. If /a is stored
    // under p1, registering p2 at /a refreshes the name and leaves p1 in place. isolated and
    // registered_at are absent from both updates, so registering a project again doesn't lift its
    // isolation.
    auto stmt = conn.prepare(
        "INSERT INTO project_registry(project_id, root_path, display_name, isolated, "
        "registered_at, updated_at) VALUES (?1, ?2, ?3, 0, ?4, ?4) ON CONFLICT(root_path) DO "
        "UPDATE SET display_name = excluded.display_name, updated_at = excluded.updated_at "
        "ON CONFLICT(project_id) DO UPDATE SET root_path = excluded.root_path, display_name = "
        "excluded.display_name, updated_at = excluded.updated_at");
    if (!stmt) return std::unexpected(stmt.error());
    // All binds run while the list is built, before the loop looks at the first result; the loop
    // then returns the earliest failure.
    for (auto s : {stmt->bind(1, reg.project_id), stmt->bind(2, reg.root_path),
                   stmt->bind(3, reg.display_name), stmt->bind(4, reg.now)}) {
      if (!s) return s;
    }
    if (auto s = stmt->run(); !s) return s;
  }
  {
    // memorize_enabled is set only on insert, so a later registration can't overturn the user's
    // setting, and privacy_tier isn't touched at all. A chunk count of 0 keeps the stored one:
    // with 120 stored, an incoming 0 leaves 120 and an incoming 80 gives 80.
    auto stmt = conn.prepare(
        "INSERT INTO project_git_catalog( project_id, root_path, display_name, remote_url, "
        "default_branch, active_branch, head_sha, last_commit_at, is_dirty, primary_stack, "
        "submodules_json, worktrees_json, file_count, chunk_count, memorize_enabled, "
        "index_status, last_indexed_at, updated_at ) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
        "?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?17) ON CONFLICT(project_id) DO UPDATE SET "
        "root_path = excluded.root_path, display_name = excluded.display_name, remote_url = "
        "excluded.remote_url, default_branch = excluded.default_branch, active_branch = "
        "excluded.active_branch, head_sha = excluded.head_sha, last_commit_at = "
        "excluded.last_commit_at, is_dirty = excluded.is_dirty, primary_stack = "
        "excluded.primary_stack, submodules_json = excluded.submodules_json, worktrees_json = "
        "excluded.worktrees_json, file_count = excluded.file_count, chunk_count = CASE WHEN "
        "excluded.chunk_count > 0 THEN excluded.chunk_count ELSE project_git_catalog.chunk_count "
        "END, index_status = excluded.index_status, last_indexed_at = excluded.last_indexed_at, "
        "updated_at = excluded.updated_at");
    if (!stmt) return std::unexpected(stmt.error());
    // ?17 fills both last_indexed_at and updated_at, so the two are equal after each registration.
    for (auto s : {stmt->bind(1, reg.project_id), stmt->bind(2, reg.root_path),
                   stmt->bind(3, reg.display_name), stmt->bind(4, reg.remote_url),
                   stmt->bind(5, reg.default_branch), stmt->bind(6, reg.active_branch),
                   stmt->bind(7, reg.head_sha), stmt->bind(8, reg.last_commit_at),
                   stmt->bind(9, reg.is_dirty), stmt->bind(10, reg.primary_stack),
                   stmt->bind(11, reg.submodules_json), stmt->bind(12, reg.worktrees_json),
                   stmt->bind(13, reg.file_count), stmt->bind(14, reg.chunk_count),
                   stmt->bind(15, reg.memorize), stmt->bind(16, reg.index_status),
                   stmt->bind(17, reg.now)}) {
      if (!s) return s;
    }
    if (auto s = stmt->run(); !s) return s;
  }
  {
    // Full-text tables don't support upserts, so the old row is deleted and a new one inserted.
    // Without the delete, each registration would add another hit for the same project.
    auto stmt = conn.prepare("DELETE FROM project_catalog_fts WHERE project_id = ?1");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto s = stmt->bind(1, reg.project_id); !s) return s;
    if (auto s = stmt->run(); !s) return s;
  }
  auto stmt = conn.prepare(
      "INSERT INTO project_catalog_fts(project_id, display_name, root_path, primary_stack, "
      "active_branch, remote_url, summary) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  if (!stmt) return std::unexpected(stmt.error());
  // The branch must not be NULL, because search_catalog_fts drops a row unless all six columns it
  // reads are text.
  for (auto s : {stmt->bind(1, reg.project_id), stmt->bind(2, reg.display_name),
                 stmt->bind(3, reg.root_path), stmt->bind(4, reg.primary_stack),
                 stmt->bind(5, reg.active_branch.value_or("main")),
                 stmt->bind(6, reg.remote_url.value_or("")), stmt->bind(7, reg.summary)}) {
    if (!s) return s;
  }
  return stmt->run();
}

// No pattern lists the whole catalog. A given pattern is used as it stands, so wildcards are the
// caller's job: "core" matches only a field that is exactly that, "%core%" one that contains it.
// Projects never indexed have a NULL last_indexed_at and come last, since SQLite sorts NULL
// lowest.
Result<std::vector<CatalogRow>> list_catalog_rows(Connection& conn,
                                                  const std::optional<std::string>& pattern) {
  auto cached = conn.prepare_cached(
      "SELECT project_id, root_path, display_name, remote_url, default_branch, active_branch, "
      "head_sha, last_commit_at, is_dirty, primary_stack, submodules_json, file_count, "
      "chunk_count, memorize_enabled, index_status, last_indexed_at, worktrees_json, "
      "privacy_tier FROM project_git_catalog WHERE (?1 IS NULL OR lower(display_name) LIKE ?1 "
      "OR lower(root_path) LIKE ?1 OR lower(primary_stack) LIKE ?1) ORDER BY last_indexed_at "
      "DESC, display_name ASC");
  if (!cached) return std::unexpected(cached.error());
  Statement* stmt = &**cached;
  if (auto b = stmt->bind(1, pattern); !b) return std::unexpected(b.error());
  std::vector<CatalogRow> rows;
  while (true) {
    auto more = stmt->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    CatalogRow r;
    auto fail = [](CoreError e) { return std::unexpected(std::move(e)); };
    auto text = [&](int i, std::string& out) -> Status {
      auto v = stmt->column_text(i);
      if (!v) return std::unexpected(v.error());
      out = std::move(*v);
      return {};
    };
    auto opt = [&](int i, std::optional<std::string>& out) -> Status {
      auto v = stmt->column_optional_text(i);
      if (!v) return std::unexpected(v.error());
      out = std::move(*v);
      return {};
    };
    auto integer = [&](int i, std::int64_t& out) -> Status {
      auto v = stmt->column_int64(i);
      if (!v) return std::unexpected(v.error());
      out = *v;
      return {};
    };
    // Flags are read as integers first, so any value other than 0 counts as true.
    std::int64_t dirty = 0;
    std::int64_t memorize = 0;
    // The numbers are positions in the SELECT above and must move with it. One unreadable column
    // here fails the whole listing.
    for (auto s :
         {text(0, r.project_id), text(1, r.root_path), text(2, r.display_name),
          opt(3, r.remote_url), opt(4, r.default_branch), opt(5, r.active_branch),
          opt(6, r.head_sha), opt(7, r.last_commit_at), integer(8, dirty), text(9, r.primary_stack),
          text(10, r.submodules_json), integer(11, r.file_count), integer(12, r.chunk_count),
          integer(13, memorize), text(14, r.index_status), opt(15, r.last_indexed_at)}) {
      if (!s) return fail(s.error());
    }
    r.is_dirty = dirty != 0;
    r.memorize_enabled = memorize != 0;
    // These two columns have defaults instead, so a NULL in either doesn't fail the listing.
    r.worktrees_json = text_or(*stmt, 16, "[]");
    r.privacy_tier = text_or(*stmt, 17, "personal");
    rows.push_back(std::move(r));
  }
  return rows;
}

// Best effort: any failure, a malformed match expression included, ends the search with the hits
// found so far. An empty result therefore doesn't prove that nothing matched. bm25 gives better
// matches lower numbers, so plain ascending order puts the best first.
std::vector<CatalogFtsRow> search_catalog_fts(Connection& conn, std::string_view match_expression,
                                              std::int64_t limit) {
  std::vector<CatalogFtsRow> hits;
  // A bare bound LIMIT would be compiled again at every first step; `?2 + 0` is not.
  auto cached = conn.prepare_cached(
      "SELECT project_id, display_name, root_path, primary_stack, active_branch, summary FROM "
      "project_catalog_fts WHERE project_catalog_fts MATCH ?1 ORDER BY bm25(project_catalog_fts) "
      "LIMIT ?2 + 0");
  if (!cached) return hits;
  Statement* stmt = &**cached;
  // SQLite reads a negative limit as no limit.
  if (!stmt->bind(1, match_expression) || !stmt->bind(2, limit)) return hits;
  while (true) {
    auto more = stmt->step();
    if (!more || !*more) break;
    std::string cols[6];
    bool ok = true;
    for (int i = 0; i < 6 && ok; ++i) {
      auto v = stmt->column_text(i);
      if (v) {
        cols[i] = std::move(*v);
      } else {
        ok = false;
      }
    }
    // The limit was already applied in SQL, so a skipped row isn't replaced: a limit of 10 with
    // one unreadable row gives 9 hits.
    if (!ok) continue;
    hits.push_back({std::move(cols[0]), std::move(cols[1]), std::move(cols[2]), std::move(cols[3]),
                    std::move(cols[4]), std::move(cols[5])});
  }
  return hits;
}

// Each count is a separate query that falls back to 0, so a 0 can also mean that the table
// couldn't be read. The counts describe the same moment only inside a caller's transaction.
CatalogOverviewCounts read_catalog_overview_counts(Connection& conn) {
  auto count = [&](std::string_view sql) -> std::int64_t {
    auto stmt = conn.prepare(sql);
    if (!stmt) return 0;
    auto row = stmt->step();
    if (!row || !*row) return 0;
    auto v = stmt->column_int64(0);
    return v ? *v : 0;
  };
  // The order here is the member order of the result: chat chunks, nodes, edges.
  return {count("SELECT COUNT(*) FROM chunks WHERE doc_path LIKE 'chat://%'"),
          count("SELECT COUNT(*) FROM graph_nodes"), count("SELECT COUNT(*) FROM graph_edges")};
}

// Sorts the preferred row first: a named branch before "HEAD", then the shorter path, then the id
// to keep ties stable. /src/app and /src/app-wt on main come in that order, and /a on HEAD follows
// both despite its shorter path.
Result<std::vector<CatalogDedupRow>> read_catalog_dedup_rows(Connection& conn) {
  auto stmt = conn.prepare(
      "SELECT project_id, root_path, display_name, remote_url, head_sha, active_branch, "
      "worktrees_json FROM project_git_catalog ORDER BY CASE WHEN active_branch = 'HEAD' THEN 1 "
      "ELSE 0 END ASC, length(root_path) ASC, project_id ASC");
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<CatalogDedupRow> rows;
  while (true) {
    auto more = stmt->step();
    if (!more || !*more) break;
    auto id = stmt->column_text(0);
    auto root = stmt->column_text(1);
    auto name = stmt->column_text(2);
    auto remote = stmt->column_optional_text(3);
    auto head = stmt->column_optional_text(4);
    if (!id || !root || !name || !remote || !head) continue;
    // Column 5, the branch, serves the sort and isn't copied, which is why the index jumps from 4
    // to 6.
    rows.push_back({std::move(*id), std::move(*root), std::move(*name), std::move(*remote),
                    std::move(*head), text_or(*stmt, 6, "[]")});
  }
  return rows;
}

// Succeeds even when no project has this id; the Status doesn't tell the two cases apart.
Status update_catalog_worktrees(Connection& conn, std::string_view project_id,
                                std::string_view worktrees_json, std::string_view now) {
  auto stmt = conn.prepare(
      "UPDATE project_git_catalog SET worktrees_json = ?2, updated_at = ?3 WHERE project_id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  for (auto s : {stmt->bind(1, project_id), stmt->bind(2, worktrees_json), stmt->bind(3, now)}) {
    if (!s) return s;
  }
  return stmt->run();
}

// Removes the search row first and the catalog row last, so that conn.changes() counts catalog
// rows alone; an unknown id gives 0. The registry row stays, and with it any isolation of that
// path.
Result<std::int64_t> delete_catalog_project(Connection& conn, std::string_view project_id) {
  {
    auto stmt = conn.prepare("DELETE FROM project_catalog_fts WHERE project_id = ?1");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto s = stmt->bind(1, project_id); !s) return std::unexpected(s.error());
    if (auto s = stmt->run(); !s) return std::unexpected(s.error());
  }
  auto stmt = conn.prepare("DELETE FROM project_git_catalog WHERE project_id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto s = stmt->bind(1, project_id); !s) return std::unexpected(s.error());
  if (auto s = stmt->run(); !s) return std::unexpected(s.error());
  return conn.changes();
}

// SQLite counts a matched row as changed even if the value was the same, so false means an unknown
// id and not a setting that already held.
Result<bool> update_catalog_memorize(Connection& conn, std::string_view project_id, bool enabled,
                                     std::string_view now) {
  auto stmt = conn.prepare(
      "UPDATE project_git_catalog SET memorize_enabled = ?2, updated_at = ?3 WHERE project_id = "
      "?1");
  if (!stmt) return std::unexpected(stmt.error());
  for (auto s : {stmt->bind(1, project_id), stmt->bind(2, enabled), stmt->bind(3, now)}) {
    if (!s) return std::unexpected(s.error());
  }
  if (auto s = stmt->run(); !s) return std::unexpected(s.error());
  return conn.changes() > 0;
}

// The tier is stored as given, without a check against known names. The registry's isolated flag
// is not changed along with it.
Result<bool> update_catalog_privacy_tier(Connection& conn, std::string_view project_id,
                                         std::string_view tier, std::string_view now) {
  auto stmt = conn.prepare(
      "UPDATE project_git_catalog SET privacy_tier = ?2, updated_at = ?3 WHERE project_id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  for (auto s : {stmt->bind(1, project_id), stmt->bind(2, tier), stmt->bind(3, now)}) {
    if (!s) return std::unexpected(s.error());
  }
  if (auto s = stmt->run(); !s) return std::unexpected(s.error());
  return conn.changes() > 0;
}

// An unknown id gives an empty optional, while a path or name that isn't text is an error.
Result<std::optional<std::pair<std::string, std::string>>> read_catalog_root_and_name(
    Connection& conn, std::string_view project_id) {
  auto stmt =
      conn.prepare("SELECT root_path, display_name FROM project_git_catalog WHERE project_id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto s = stmt->bind(1, project_id); !s) return std::unexpected(s.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::pair<std::string, std::string>>{};
  auto root = stmt->column_text(0);
  if (!root) return std::unexpected(root.error());
  auto name = stmt->column_text(1);
  if (!name) return std::unexpected(name.error());
  return std::optional(std::pair{std::move(*root), std::move(*name)});
}

// Adds an isolated row for a project the registry doesn't know. If the path or the id is known,
// only the flag and updated_at change, so the stored path and display name survive whatever was
// passed in.
Status mark_registry_isolated(Connection& conn, std::string_view project_id,
                              std::string_view root_path, std::string_view display_name,
                              std::string_view now) {
  auto stmt = conn.prepare(
      "INSERT INTO project_registry(project_id, root_path, display_name, isolated, registered_at, "
      "updated_at) VALUES (?1, ?2, ?3, 1, ?4, ?4) ON CONFLICT(root_path) DO UPDATE SET isolated "
      "= 1, updated_at = excluded.updated_at ON CONFLICT(project_id) DO UPDATE SET isolated = 1, "
      "updated_at = excluded.updated_at");
  if (!stmt) return std::unexpected(stmt.error());
  for (auto s : {stmt->bind(1, project_id), stmt->bind(2, root_path), stmt->bind(3, display_name),
                 stmt->bind(4, now)}) {
    if (!s) return s;
  }
  return stmt->run();
}

// Updates only: with no id or name at hand it can't add a row, and false tells the caller that
// this root isn't registered.
Result<bool> mark_registry_root_isolated(Connection& conn, std::string_view root_path,
                                         std::string_view now) {
  auto stmt = conn.prepare(
      "UPDATE project_registry SET isolated = 1, updated_at = ?2 WHERE root_path = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  for (auto s : {stmt->bind(1, root_path), stmt->bind(2, now)}) {
    if (!s) return std::unexpected(s.error());
  }
  if (auto s = stmt->run(); !s) return std::unexpected(s.error());
  return conn.changes() > 0;
}

// The path lookup catches a registry row stored under another id for the same root, which
// write_catalog_registration can leave. It needs the catalog row: once that is deleted the
// subquery is NULL and only the id matches. privacy_tier is untouched, so a work-locked project is
// still listed by list_isolated_roots.
Status clear_registry_isolated(Connection& conn, std::string_view project_id,
                               std::string_view now) {
  auto stmt = conn.prepare(
      "UPDATE project_registry SET isolated = 0, updated_at = ?2 WHERE project_id = ?1 OR "
      "root_path = (SELECT root_path FROM project_git_catalog WHERE project_id = ?1)");
  if (!stmt) return std::unexpected(stmt.error());
  for (auto s : {stmt->bind(1, project_id), stmt->bind(2, now)}) {
    if (!s) return s;
  }
  return stmt->run();
}

}  // namespace zorv::storage
