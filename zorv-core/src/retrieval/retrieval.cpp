#include "retrieval/retrieval.hpp"

// The call as a whole: the request bounded, the databases routed, the stages run in their order
// (stages.hpp, README.md) and their outputs put together into the answer.

#include <algorithm>
#include <unordered_set>

#include "core/ids.hpp"
#include "redact/sanitize.hpp"
#include "retrieval/query_bounds.hpp"
#include "retrieval/retrieval_helpers.hpp"
#include "retrieval/sanitize_memo.hpp"
#include "retrieval/stages.hpp"

namespace zorv::retrieval {

using namespace stages;

Result<CtxRetrieveResult> retrieve_context(storage::DbRouter& router, models::ModelConfig config,
                                           CtxRetrieveRequest request,
                                           const RetrievalServices& services,
                                           RetrievalTrace* trace) {
  if (auto ok = core::validate_agent_id(request.agent_id); !ok) return fail(ok.error());
  request.max_tokens = std::clamp(request.max_tokens, kMinMaxTokens, kMaxMaxTokens);
  request.limit = request.limit == 0 ? 1 : std::min(request.limit, kMaxHits);
  Call c{router, services, std::move(config), std::move(request)};
  c.trace = trace;
  c.query = bound_query(redact::strip_invisible_chars(c.req.query));
  // The indexer keys chunks by the same name, so both must derive it alike.
  c.project_id = core::project_key(c.req.project_root);
  auto route = router.route_db(c.req.agent_id, c.req.project_root);
  if (!route) return fail(route.error());
  if (auto* iso = std::get_if<storage::IsolatedRoute>(&*route)) {
    c.isolated = true;
    c.primary = iso->db->store;
  } else {
    auto& fed = std::get<storage::FederatedRoute>(*route);
    c.primary = fed.agent->store;
    c.shared = fed.shared->store;
  }

  if (auto s = prepare(c); !s) return fail(s.error());
  if (auto s = recall(c); !s) return fail(s.error());
  if (auto s = expand_graph(c); !s) return fail(s.error());
  trace_map(c, "graph");
  auto impact_read = impact_radius(c);
  if (!impact_read) return fail(impact_read.error());
  auto impact = std::move(*impact_read);
  std::vector<SkillIndexMatch> skills;
  std::vector<McpIndexMatch> mcps;
  if (auto s = match_registries(c, skills, mcps); !s) return fail(s.error());
  auto scored = rerank_and_score(c);
  trace_stage(c.trace, "band", scored.list,
              [](const RecallCandidate& r) { return r.hit.doc_path; });
  auto sel = select_hits(c, scored.list);

  CtxRetrieveResult r;
  r.isolated = c.isolated;
  r.nda_wall_enforced = c.isolated;
  r.crag_band = sel.hits.empty() ? CragBand::reject : scored.band;
  r.verification_recommended = sel.hits.empty() ? true : scored.verify;
  r.status = std::string(status_text(r.crag_band));
  for (const auto& [at, score] : c.ranked) {
    if (!(score > 0.01)) continue;
    const auto& node = c.nodes[at];
    r.ppr_related.push_back({node.id, node.kind, sanitize_stored_text(node.label), score});
    if (r.ppr_related.size() == 6) break;
  }

  const auto& home = router.home();
  auto& learning = *services.learning;
  r.avoid_repeating = learning.lessons_to_avoid(home, c.query, 3, 120);
  if (auto plan = services.chain_planner->build_mcp_chain_plan(home, c.query)) {
    r.recommended_mcp_chain = format_recommended_mcp_chain(*plan);
  }
  r.pending_suggestions =
      learning.relevant_suggestions_for_query(home, c.req.project_root, c.query, 2, true);
  if (!r.pending_suggestions.empty()) {
    r.suggestion_prompt_markdown = learning.render_suggestion_footer(r.pending_suggestions);
  }
  if (!c.isolated) {
    r.matched_projects =
        c.shared ? services.projects->search_project_catalog_fts(home, *c.shared, c.query, 5)
                 : services.projects->search_project_catalog_fts(home, c.query, 5);
  }
  auto policy = learning.compile_routing_policy(home, c.query);
  r.do_rules = std::move(policy.do_rules);
  r.do_not_rules = std::move(policy.do_not_rules);
  r.tool_routing_rules = std::move(policy.tool_routing_rules);
  r.skill_gate = build_skill_gate(c.query, skills);
  if (r.skill_gate) {
    for (const auto& opt : r.skill_gate->recommended_skills) {
      services.skills->record_skill_usage(home, opt.skill_name, 0);
    }
  }
  r.live_tips = live_tips(c.query, r.recommended_mcp_chain, r.do_not_rules);

  BriefInputs in;
  in.isolated = c.isolated;
  in.active_branch = &c.branch;
  in.status = r.status;
  in.session_capsule = &c.capsule;
  in.git_delta = &c.delta;
  in.hits = &sel.hits;
  in.impact_radius = &impact;
  in.matched_skills = &skills;
  in.matched_mcps = &mcps;
  in.avoid_repeating = &r.avoid_repeating;
  const auto brief = render_context_brief(in);
  std::unordered_set<std::string> keys;
  for (const auto& h : sel.hits) keys.insert(h.provenance_id);
  r.brief_markdown = enforce_citation_contract(brief, keys);
  r.approx_tokens = std::min(c.req.max_tokens, sel.hit_tokens + sel.overhead);

  r.active_branch = std::move(c.branch);
  r.session_capsule = std::move(c.capsule);
  r.git_delta = std::move(c.delta);
  r.budget_ratio = sel.label;
  r.hits = std::move(sel.hits);
  r.impact_radius = std::move(impact);
  r.matched_skills = std::move(skills);
  r.matched_mcps = std::move(mcps);
  return r;
}

}  // namespace zorv::retrieval
