// Stage 4: skills and MCP servers of the registries, and external skills, that match the
// query words or the top graph labels.

#include "retrieval/retrieval_helpers.hpp"
#include "retrieval/sanitize_memo.hpp"
#include "retrieval/stages.hpp"
#include "storage/agent_db.hpp"
#include "util/text.hpp"

namespace zorv::retrieval {

// Empty pieces are kept: "a--b" gives "a", "" and "b", and an empty name gives one empty piece.
// Callers that match on pieces must check their length.
std::vector<std::string> split_on_dash(std::string_view name) {
  std::vector<std::string> pieces;
  for (std::size_t start = 0;;) {
    const auto dash = name.find('-', start);
    pieces.emplace_back(name.substr(start, dash == std::string_view::npos ? dash : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  return pieces;
}

namespace stages {

// The output order is also the priority: the primary store, then the other agents' stores, then
// external skills, until the caps at the end cut the lists.
Status match_registries(Call& c, std::vector<SkillIndexMatch>& skills,
                        std::vector<McpIndexMatch>& mcps) {
  std::vector<std::string> labels;
  // This relies on the graph stage having ranked the nodes; with none ranked, matching rests on
  // the query words alone.
  for (std::size_t i = 0; i < c.ranked.size() && i < 10; ++i) {
    labels.push_back(util::ascii_lower(c.ranked_node(i).label));
  }
  const auto label_match = [&](const std::string& name) {
    return std::ranges::any_of(labels,
                               [&](const auto& l) { return l.contains(name) || name.contains(l); });
  };
  // The query words are already in ASCII lower case, so the text passed in must be too.
  const auto word_in = [&](const std::string& text) {
    return std::ranges::any_of(c.query_words, [&](const auto& w) { return text.contains(w); });
  };
  // Lower-cased skill names taken so far, across the stores and the external skills. The first one
  // wins, so the caller's own entry hides a namesake.
  std::unordered_set<std::string> seen;
  const auto match_store = [&](const storage::SqliteStore& store) -> Status {
    auto rows = storage::list_registries(store);
    if (!rows) return fail(rows.error());
    for (const auto& row : rows->skills) {
      const auto name = util::ascii_lower(row.skill_name);
      if (!word_in(name) && !label_match(name)) continue;
      if (!seen.insert(name).second) continue;
      skills.push_back({row.agent_id, row.skill_name, sanitize_stored_text(row.path), row.verified,
                        row.eval_score, ""});
    }
    // Servers are not merged by name: one registered by two agents appears once for each, with its
    // agent id.
    for (const auto& row : rows->mcps) {
      const auto server = util::ascii_lower(row.server_name);
      const auto tools = util::ascii_lower(row.tools_json);
      if (word_in(server) || word_in(tools) || label_match(server)) {
        mcps.push_back({row.agent_id, row.server_name, row.transport, row.pinned});
      }
    }
    return {};
  };
  // The routed store is the caller's agent store, or the isolated project's own one.
  if (auto s = match_store(*c.primary); !s) return s;
  if (auto s = for_each_other_store(
          c, [&](const std::string&, const auto& store) { return match_store(store); });
      !s) {
    return s;
  }
  auto& svc = *c.services.skills;
  if (svc.is_default_home(c.router.home())) {
    auto entries = svc.discover_gemini_config_skills();
    if (auto repo = svc.skills_repo_path()) {
      auto more = svc.discover_external_skills(*repo);
      entries.insert(entries.end(), more.begin(), more.end());
    }
    std::vector<std::pair<std::size_t, SkillIndexMatch>> scored;
    for (const auto& e : entries) {
      const auto name = util::ascii_lower(e.name);
      const auto desc = util::ascii_lower(e.description);
      if (seen.contains(name)) continue;
      const auto pieces = split_on_dash(name);
      std::size_t name_hits = 0, desc_hits = 0;
      for (const auto& w : c.query_words) {
        // The match runs both ways: "testing" hits "test-kit" because it contains the piece
        // "test". The minimum of three bytes keeps tiny or empty pieces from matching everything.
        if (w.size() >= 3 && (name.contains(w) || std::ranges::any_of(pieces, [&](const auto& p) {
                                return p.size() >= 3 && w.contains(p);
                              }))) {
          ++name_hits;
        }
        if (w.size() >= 4 && desc.contains(w)) ++desc_hits;
      }
      // For the words "testing" and "code", a skill "test-kit" described as "helpers for testing
      // code" has one name hit and two description hits: 2 + 3 = 5, or 7 with a label match.
      const std::size_t score = desc_hits + 3 * name_hits + (label_match(name) ? 2 : 0);
      if (score == 0) continue;
      // A name is marked only once it scores, so a later namesake with a better description still
      // gets its turn.
      seen.insert(name);
      scored.emplace_back(
          score, SkillIndexMatch{"custom-skills", e.name, sanitize_stored_text(e.skill_md_path),
                                 true, std::nullopt, sanitize_stored_text(e.description)});
    }
    // The sort is stable, so equal scores keep the order of discovery.
    std::ranges::stable_sort(scored,
                             [](const auto& a, const auto& b) { return a.first > b.first; });
    for (auto& [_, m] : scored) skills.push_back(std::move(m));
  }
  // Registry matches are already in front, so with six of them at most two external skills remain.
  if (skills.size() > 8) skills.resize(8);
  if (mcps.size() > 6) mcps.resize(6);
  return {};
}

}  // namespace stages

}  // namespace zorv::retrieval
