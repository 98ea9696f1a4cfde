// Stage 5: the reranker's relevance, the overlap score and boosts, the order, and the
// confidence band that keeps or drops candidates.

#include <compare>

#include "models/reranker/reranker.hpp"
#include "retrieval/retrieval_helpers.hpp"
#include "retrieval/stages.hpp"
#include "util/text.hpp"

namespace zorv::retrieval {

// Counts the terms found as substrings of the content or path; that share makes 85% of the score
// and the blended signals the other 15%. With 3 of 4 terms found, fused 0.4, relevance 0.6 and
// boost 0.2, the blend is 0.45 and the score 0.6375 + 0.0675 = 0.705. Terms must come in
// lowercase, since they are compared with lowered text.
double lexical_overlap_score(const std::vector<std::string>& terms, std::string_view content,
                             std::string_view doc_path, double fused_score, double relevance,
                             double graph_boost) {
  // Keeps the division by the number of terms away from zero.
  if (terms.empty()) return 0.0;
  // The lowered texts go in buffers kept by the thread: one candidate after another costs no
  // allocation once they have grown.
  thread_local std::string lc;
  thread_local std::string lp;
  const auto lower_into = [](std::string& out, std::string_view text) {
    out.assign(text);
    for (char& ch : out) {
      // Changes only ASCII capitals, so the bytes of multi-byte UTF-8 characters stay intact.
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
    }
  };
  lower_into(lc, content);
  lower_into(lp, doc_path);
  std::size_t n = 0;
  for (const auto& t : terms) {
    if (lc.contains(t) || lp.contains(t)) ++n;
  }
  const double overlap = static_cast<double>(n) / static_cast<double>(terms.size());
  // Without a matching term or positive relevance, a high fused score or graph boost earns
  // nothing.
  if (relevance <= 0 && overlap <= 0) return 0.0;
  const double blend =
      std::clamp(0.25 * fused_score + 0.5 * relevance + 0.25 * graph_boost, 0.0, 1.0);
  return std::clamp(0.85 * overlap + 0.15 * blend, 0.0, 1.0);
}

namespace stages {

Scored rerank_and_score(Call& c) {
  Scored out;
  // Moves the candidates out of the map, so from here on the list is the one to read.
  for (auto& [_, cand] : c.map.items()) out.list.push_back(std::move(cand));
  auto& list = out.list;
  std::unordered_map<std::uint64_t, double> relevance;
  if (!list.empty()) {
    if (auto reranker = models::new_reranker(c.config)) {
      std::vector<std::string> docs;
      docs.reserve(list.size());
      for (const auto& cand : list) docs.push_back(cand.hit.content);
      for (const auto& [index, rel] : models::rerank_candidates(*reranker, c.query, docs)) {
        relevance[index] = static_cast<double>(rel);
        // The index is a position in `docs`, which matches `list` only while neither is reordered;
        // sorting has to wait until the scoring loop is done.
        if (index < list.size()) {
          auto& cand = list[index];
          cand.hit.score = (cand.fused_score + 2 * cand.ppr_boost + relevance[index]) * cand.weight;
        }
      }
    }
  }
  const auto [high, ambiguous] = c.req.crag_thresholds.value_or(std::pair{0.6, 0.35});
  const auto terms = split_query_terms(c.query);
  const auto project_lower = util::ascii_lower(c.project_id);
  for (std::size_t p = 0; p < list.size(); ++p) {
    auto& cand = list[p];
    const auto rel = relevance.contains(p) ? relevance[p] : 0.0;
    double crag = lexical_overlap_score(terms, cand.hit.content, cand.hit.doc_path,
                                        cand.fused_score, rel, cand.ppr_boost);
    // Both markers must be present. A score of 0.8 falls to 0.36, just above the default lower
    // threshold.
    if (cand.hit.content.contains(".metadata.json") &&
        cand.hit.content.contains("\"requestFeedback\"")) {
      crag *= 0.45;
    }
    cand.crag_score = crag;
    // Lifts a weak chat candidate just over the cutoff, to 0.41 with the default thresholds, which
    // still leaves it below the high band.
    if (c.recall && cand.hit.doc_path.starts_with("chat://")) {
      if (cand.crag_score < ambiguous && cand.fused_score > 0) {
        cand.crag_score = std::clamp(ambiguous + 0.06, 0.0, 1.0);
      }
      cand.hit.score *= 1.18;
    }
    if (project_lower != "global") {
      if (util::ascii_lower(cand.hit.project_id) == project_lower ||
          util::ascii_lower(cand.hit.doc_path).contains(project_lower) ||
          util::ascii_lower(cand.hit.content).contains(project_lower)) {
        // Changes `hit.score` only, so it settles ties between equal `crag_score` values and never
        // moves a candidate into another band.
        cand.hit.score *= 1.25;
      }
    }
  }
  // `strong_order` also ranks NaN, which a plain `>` would leave without a valid sort order; full
  // ties keep their insertion order.
  std::ranges::stable_sort(list, [](const RecallCandidate& a, const RecallCandidate& b) {
    if (const auto o = std::strong_order(a.crag_score, b.crag_score); o != 0) return o > 0;
    return std::strong_order(a.hit.score, b.hit.score) > 0;
  });
  if (list.empty()) return out;
  // The negated test drops a NaN score as well.
  std::erase_if(list, [&](const RecallCandidate& r) { return !(r.crag_score >= ambiguous); });
  if (list.empty()) return out;
  // The list is sorted, so the front is the best. With default thresholds, 0.72, 0.61 and 0.5 keep
  // the first two in the high band.
  if (list.front().crag_score >= high) {
    std::erase_if(list, [&](const RecallCandidate& r) { return r.crag_score < high; });
    out.band = CragBand::high;
    out.verify = false;
  } else {
    out.band = CragBand::ambiguous;
    out.verify = true;
  }
  return out;
}

}  // namespace stages

}  // namespace zorv::retrieval
