#include "retrieval/retrieval.hpp"

// The call as a whole: the request bounded, the databases routed, the stages run in their order
// (stages.hpp, README.md), the last of them putting their outputs together into the answer.

#include <algorithm>

#include "core/ids.hpp"
#include "redact/sanitize.hpp"
#include "retrieval/query_bounds.hpp"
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

  return answer(c, scored, std::move(sel), std::move(impact), std::move(skills), std::move(mcps));
}

}  // namespace zorv::retrieval
