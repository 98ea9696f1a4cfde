#include "projects/catalog.hpp"

#include <unicode/uchar.h>
#include <algorithm>

#include <map>

#include "projects/identity.hpp"
#include "projects/isolation.hpp"
#include "storage/catalog_ops.hpp"
#include "storage/chunk_catalog.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/unicode_space.hpp"
#include "util/utf8.hpp"

namespace zorv::projects {

namespace {

bool is_piece_char(char32_t cp) {
  if (cp == U'_' || cp == U'-') return true;
  const auto c = static_cast<UChar32>(cp);
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) != 0 || u_isdigit(c) != 0 ||
         u_getNumericValue(c) != U_NO_NUMERIC_VALUE;
}

}  // namespace

json::Value project_catalog_entry_to_json(const ProjectCatalogEntry& e) {
  return record_kit::write_record_ordered(e);
}

namespace {

std::optional<std::string> catalog_filter_pattern(const std::optional<std::string>& filter) {
  if (!filter) return std::nullopt;
  const auto trimmed = util::trim_unicode_whitespace(*filter);
  if (trimmed.empty()) return std::nullopt;
  return "%" + util::ascii_lower(trimmed) + "%";
}

Result<std::vector<ProjectCatalogEntry>> read_catalog(storage::Connection& conn,
                                                      const std::optional<std::string>& pattern) {
  auto rows = storage::list_catalog_rows(conn, pattern);
  if (!rows) return std::unexpected(rows.error());
  std::vector<ProjectCatalogEntry> out;
  out.reserve(rows->size());
  for (auto& r : *rows) {
    out.push_back({std::move(static_cast<storage::RepoFacts&>(r)),
                   parse_string_list(r.submodules_json), parse_string_list(r.worktrees_json),
                   std::move(r.privacy_tier), r.file_count, r.chunk_count, r.memorize_enabled,
                   std::move(r.index_status), std::move(r.last_indexed_at)});
  }
  return out;
}

}  // namespace

Result<std::vector<ProjectCatalogEntry>> list_project_catalog(
    const core::HomeLayout& home, const std::optional<std::string>& filter) {
  // A connection of its own per call: one kept open between calls was seen to read another
  // table's pages for this one after another process had written the file.
  auto conn = storage::open_catalog_db(home);
  if (!conn) return std::unexpected(conn.error());
  if (!*conn) return std::vector<ProjectCatalogEntry>{};
  return read_catalog(**conn, catalog_filter_pattern(filter));
}

Result<std::vector<ProjectCatalogEntry>> list_project_catalog(
    const storage::SqliteStore& shared, const std::optional<std::string>& filter) {
  const auto pattern = catalog_filter_pattern(filter);
  return storage::run_read_query(
      shared, [&](storage::Connection& conn) { return read_catalog(conn, pattern); });
}

std::vector<std::string> catalog_query_pieces(std::string_view query) {
  std::vector<std::string> pieces;
  std::string cur;
  auto flush = [&] {
    if (cur.size() > 1) pieces.push_back(cur);
    cur.clear();
  };
  for (std::size_t i = 0; i < query.size();) {
    const auto ch = util::decode_utf8(query, i);
    if (ch.valid && is_piece_char(ch.cp)) {
      cur.append(query.substr(i, ch.len));
    } else {
      flush();
    }
    i += ch.len == 0 ? 1 : ch.len;
  }
  flush();
  return pieces;
}

std::string catalog_match_expression(std::string_view query) {
  std::string expr;
  for (const auto& piece : catalog_query_pieces(query)) {
    if (!expr.empty()) expr += " OR ";
    // Pieces hold no quote character, so quoting makes each a plain string to FTS5.
    expr += '"' + piece + '"';
  }
  return expr;
}

namespace {

std::vector<ProjectFtsHit> search_catalog(storage::Connection& conn, const std::string& expr,
                                          std::int64_t limit) {
  std::vector<ProjectFtsHit> hits;
  for (auto& r : storage::search_catalog_fts(conn, expr, limit)) {
    hits.push_back({std::move(r.project_id), std::move(r.display_name), std::move(r.root_path),
                    std::move(r.primary_stack), std::move(r.active_branch), std::move(r.summary)});
  }
  // A summary quotes the README; one stored before its project was kept apart is not shown,
  // and when that cannot be told, none is. Hits without a summary need no look at the roots.
  if (std::ranges::none_of(hits, [](const ProjectFtsHit& h) { return !h.summary.empty(); })) {
    return hits;
  }
  auto roots = storage::list_isolated_roots(conn);
  IsolationIndex isolation(roots ? *roots : std::vector<std::string>{});
  for (auto& h : hits) {
    if (!h.summary.empty() && (!roots || isolation.is_isolated(h.root_path))) h.summary.clear();
  }
  return hits;
}

}  // namespace

std::vector<ProjectFtsHit> search_project_catalog_fts(const core::HomeLayout& home,
                                                      std::string_view query, std::int64_t limit) {
  const std::string expr = catalog_match_expression(query);
  if (expr.empty()) return {};
  auto conn = storage::open_catalog_db(home);
  if (!conn || !*conn) return {};
  return search_catalog(**conn, expr, limit);
}

std::vector<ProjectFtsHit> search_project_catalog_fts(const storage::SqliteStore& shared,
                                                      std::string_view query, std::int64_t limit) {
  const std::string expr = catalog_match_expression(query);
  if (expr.empty()) return {};
  auto hits = storage::run_read_query(
      shared, [&](storage::Connection& conn) -> Result<std::vector<ProjectFtsHit>> {
        // Retrieval searches on every call, and most homes catalogue nothing: the readers
        // keep whether there is anything to match until the store changes.
        if (auto empty = storage::catalog_fts_empty(conn); empty && *empty) {
          return std::vector<ProjectFtsHit>{};
        }
        return search_catalog(conn, expr, limit);
      });
  return hits ? std::move(*hits) : std::vector<ProjectFtsHit>{};
}

CatalogOverview catalog_overview_counts(const core::HomeLayout& home) {
  auto conn = storage::open_catalog_db(home);
  if (!conn || !*conn) return {};
  const auto c = storage::read_catalog_overview_counts(**conn);
  return {c.chat_chunks, c.graph_nodes, c.graph_edges};
}

Result<std::uint64_t> deduplicate_projects(const core::HomeLayout& home) {
  auto conn = storage::open_catalog_db(home);
  if (!conn) return std::unexpected(conn.error());
  if (!*conn) return std::uint64_t{0};
  auto rows = storage::read_catalog_dedup_rows(**conn);
  if (!rows) return std::unexpected(rows.error());
  struct Group {
    std::string project_id;
    std::string root_path;
    std::vector<std::string> worktrees;
  };
  std::map<std::string, Group> groups;
  std::vector<std::string> removals;
  for (auto& row : *rows) {
    const std::string key = git_repo_identity(row.display_name, row.remote_url, std::nullopt,
                                              row.head_sha, row.root_path);
    auto own = parse_string_list(row.worktrees_json);
    auto it = groups.find(key);
    if (it == groups.end()) {
      groups.emplace(key, Group{row.project_id, row.root_path, std::move(own)});
      continue;
    }
    Group& g = it->second;
    append_worktree(g.worktrees, g.root_path, row.root_path);
    for (const auto& entry : own) append_worktree(g.worktrees, g.root_path, entry);
    removals.push_back(row.project_id);
  }
  if (removals.empty()) return std::uint64_t{0};
  const std::string now = util::now_rfc3339();
  for (const auto& [_, g] : groups) {
    if (g.worktrees.empty()) continue;
    (void)storage::update_catalog_worktrees(**conn, g.project_id, string_list_json(g.worktrees),
                                            now);
  }
  // Only rows really gone count, so a failing delete is not reported as merged.
  std::uint64_t removed = 0;
  for (const auto& id : removals) {
    auto deleted = storage::delete_catalog_project(**conn, id);
    if (deleted && *deleted > 0) removed += static_cast<std::uint64_t>(*deleted);
  }
  return removed;
}

Result<bool> set_project_memorize(const core::HomeLayout& home, std::string_view project_id,
                                  bool enabled) {
  auto conn = storage::open_catalog_db(home);
  if (!conn) return std::unexpected(conn.error());
  if (!*conn) return false;
  return storage::update_catalog_memorize(**conn, project_id, enabled, util::now_rfc3339());
}

std::string normalize_privacy_tier(std::string_view tier) {
  const std::string t = util::ascii_lower(util::trim_unicode_whitespace(tier));
  return t == "work" || t == "locked" || t == "work_locked" ? "work_locked" : "personal";
}

Result<bool> set_project_privacy_tier(const core::HomeLayout& home, std::string_view project_id,
                                      std::string_view tier) {
  auto conn = storage::open_catalog_db(home);
  if (!conn) return std::unexpected(conn.error());
  if (!*conn) return false;
  auto& c = **conn;
  const std::string normalized = normalize_privacy_tier(tier);
  auto changed =
      storage::update_catalog_privacy_tier(c, project_id, normalized, util::now_rfc3339());
  if (!changed) return std::unexpected(changed.error());
  if (normalized == "work_locked") {
    // The summary quotes the README, which a locked project keeps out of shared memory.
    (void)storage::clear_catalog_summary(c, project_id);
    auto row = storage::read_catalog_root_and_name(c, project_id);
    if (!row) return std::unexpected(row.error());
    if (*row) {
      const std::string now = util::now_rfc3339();
      auto marked =
          storage::mark_registry_isolated(c, project_id, (*row)->first, (*row)->second, now);
      if (!marked) {
        // Another registry row holds this root: the project's memory is kept apart there.
        auto by_root = storage::mark_registry_root_isolated(c, (*row)->first, now);
        if (!by_root || !*by_root) return std::unexpected(marked.error());
      }
    }
  } else {
    (void)storage::clear_registry_isolated(c, project_id, util::now_rfc3339());
  }
  return *changed;
}

}  // namespace zorv::projects
